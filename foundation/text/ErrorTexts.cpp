/*
 * Gives network and system error codes a description in the calling thread's language, followed by
 * the code in fixed wording. Network codes are looked up in a local table of string ids and fall
 * back to the network layer's own text; all other codes use the system's message.
 */
#include "foundation/text/ErrorTexts.h"

#include "foundation/core/Exception.h"
#include "foundation/core/StringUtils.h"
#include "foundation/text/LocalizedStrings.h"
#include "platform/ErrorMessages.h"
#include "platform/NetworkErrors.h"

#include <string_view>

namespace Vel {
namespace {

using namespace Platform;

// A cancelled transfer is never reported to the player; its text stays the layer's own.
constexpr NetworkErrorTextId kNetworkErrorTextIds[] = {
    {kNetTimeout, 1300},
    {kNetInternalError, 1301},
    {kNetInvalidUrl, 1302},
    {kNetUnrecognizedScheme, 1303},
    {kNetNameNotResolved, 1304},
    {kNetCannotConnect, 1305},
    {kNetConnectionAborted, 1306},
    {kNetConnectionReset, 1307},
    {kNetSecureCertDateInvalid, 1308},
    {kNetSecureCertCnInvalid, 1309},
    {kNetClientAuthCertNeeded, 1310},
    {kNetSecureInvalidCA, 1311},
    {kNetInvalidServerResponse, 1312},
    {kNetRedirectFailed, 1313},
    {kNetSecureFailure, 1314},
    {kNetSecureCertRevoked, 1315},
};

}  // namespace

std::span<const NetworkErrorTextId> NetworkErrorTextIds() { return kNetworkErrorTextIds; }

// A linear scan over the table. A code without an entry gets NetworkErrorMessage's text unchanged.
std::string LocalizedNetworkErrorMessage(unsigned code) {
    for (const NetworkErrorTextId& entry : kNetworkErrorTextIds)
        if (entry.code == code) return LoadLocalizedString(entry.stringId);
    return std::string(NetworkErrorMessage(code));
}

std::string LocalizedSystemErrorText(unsigned code) {
    const bool network = code >= kNetworkErrorFirst && code <= kNetworkErrorLast;
    const std::string description = Trim(network ? LocalizedNetworkErrorMessage(code) : ErrorMessage(code));
    // The code's words stay as the system's own error texts have them, in every language.
    const std::string number = "(error code " + std::to_string(code) + ")";
    // Trimming first means a blank description counts as none: code 42 with "Bad thing \n" gives
    // "Bad thing (error code 42)", and with "" it gives "(error code 42)".
    return description.empty() ? number : description + " " + number;
}

std::string LocalizedErrorText(const SystemException& e) {
    // A stored text wins over the code. A code of 0, or an exception that does not use the
    // system's text, yields "".
    if (!e.GetStoredErrorText().empty()) return e.GetStoredErrorText();
    if (e.UsesSystemText() && e.GetErrorCode() != 0) return LocalizedSystemErrorText(e.GetErrorCode());
    return {};
}

}  // namespace Vel
