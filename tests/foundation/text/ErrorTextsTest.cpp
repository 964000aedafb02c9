// The network layer's and the system's error texts in the thread's language.

#include "foundation/text/ErrorTexts.h"

#include "foundation/core/Exception.h"
#include "foundation/core/SystemErrorText.h"
#include "foundation/text/LocalizedStrings.h"
#include "platform/LastError.h"
#include "platform/NetworkErrors.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <set>
#include <string>

namespace {

using namespace Vel;

class ErrorTextsTest : public ::testing::Test {
protected:
    // The thread's locale outlives a test on the same thread, so it is put back to 1033 for
    // whichever test runs next.
    void TearDown() override { SetThreadLocale(1033); }
};

// Each text ends with "(error code N)". A code with no message of its own gets that suffix alone,
// as 12100 shows.
TEST_F(ErrorTextsTest, NetworkDescriptionsInTheThreadsLanguageWithTheCodeAfterThem) {
    const struct {
        std::uint32_t lcid;
        unsigned code;
        const char* text;
    } cases[] = {
        {1033, Platform::kNetConnectionAborted,
         "The connection with the server was terminated abnormally (error code 12030)"},
        {1036, Platform::kNetConnectionAborted,
         "La connexion avec le serveur a été interrompue anormalement (error code 12030)"},
        {1031, Platform::kNetConnectionAborted,
         "Die Verbindung mit dem Server wurde unerwartet beendet (error code 12030)"},
        {1034, Platform::kNetCannotConnect, "No se pudo establecer una conexión con el servidor (error code 12029)"},
        // A cancelled transfer is never shown: the layer's own text.
        {1031, Platform::kNetOperationCancelled, "The operation was canceled (error code 12017)"},
        // The system's own message for any other code; only the code where it has none.
        {1031, EACCES, "Permission denied (error code 13)"},
        {1036, 12100, "(error code 12100)"},
    };
    for (const auto& c : cases) {
        // The trace labels each failure with its locale and code, because all cases share one
        // loop.
        SCOPED_TRACE(std::to_string(c.lcid) + " " + std::to_string(c.code));
        SetThreadLocale(c.lcid);
        EXPECT_EQ(LocalizedSystemErrorText(c.code), c.text);
        // Under 1033 the localized text must equal the plain system text, so English never differs
        // between the two paths.
        if (c.lcid == 1033) {
            EXPECT_EQ(LocalizedSystemErrorText(c.code), SystemErrorText(c.code));
        }
    }
    // Every described network code has an entry of its own, in every language.
    std::set<unsigned> ids;
    // Each table entry needs a unique string id. Its English text must agree with the platform's
    // own message, and a translation must load for 1036, 1031 and 1034.
    for (const NetworkErrorTextId& entry : NetworkErrorTextIds()) {
        EXPECT_TRUE(ids.insert(entry.stringId).second) << entry.stringId;
        // The locale is set again on every pass because the inner loop never changes it, yet it
        // must be English when the platform message is compared.
        SetThreadLocale(1033);
        EXPECT_EQ(LocalizedNetworkErrorMessage(entry.code), Platform::NetworkErrorMessage(entry.code)) << entry.code;
        for (std::uint32_t lcid : {1036u, 1031u, 1034u}) {
            std::string text;
            EXPECT_TRUE(LoadStringForLanguage(entry.stringId, lcid, text)) << lcid << " " << entry.stringId;
        }
    }
}

// A NetworkException built with empty text takes the last error at construction (12029 here) and
// renders it in the thread's language when asked. Text passed in is returned as it is.
TEST_F(ErrorTextsTest, AnExceptionsStoredTextStaysAndItsSystemTextFollowsTheLanguage) {
    SetThreadLocale(1031);
    Platform::SetLastError(Platform::kNetCannotConnect);
    const NetworkException fromSystem("http://host/a.pak", "");
    const NetworkException stored("http://host/a.pak", "Invalid response code: 404");
    // The last error is cleared before the FileException is built, so it captures no code and its
    // text comes out empty.
    Platform::SetLastError(0);
    const FileException noCode("a.pak");
    EXPECT_EQ(LocalizedErrorText(fromSystem),
              "Es konnte keine Verbindung mit dem Server hergestellt werden (error code 12029)");
    EXPECT_EQ(LocalizedErrorText(stored), "Invalid response code: 404");
    EXPECT_EQ(LocalizedErrorText(noCode), "");
}

}  // namespace
