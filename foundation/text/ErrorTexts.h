#pragma once
// The network layer's and the system's error texts in the calling thread's language, for the
// texts the player reads.
//
// Contract:
// - Every network error code that the network layer describes has a string-table entry
//   (NetworkErrorTextIds); LocalizedNetworkErrorMessage gives it in the thread's language, and
//   the layer's own English text for a code without an entry ("" for a code the layer does not
//   describe).
// - LocalizedSystemErrorText is SystemErrorText with the description in the thread's language:
//   a network code's from the string table, any other the system's own message, trimmed; then a
//   blank and "(error code N)", worded so in every language; only the parenthesised part when
//   there is no description.
// - LocalizedErrorText is SystemException::GetErrorText with the system's part in the thread's
//   language; a stored text is given as it is.
// - Thread-safe, like the lookups it uses. Texts are UTF-8.

#include <span>
#include <string>

namespace Vel {

class SystemException;

struct NetworkErrorTextId {
    unsigned code;
    unsigned stringId;
};
// The string-table entry of each network error code's description, in code order.
std::span<const NetworkErrorTextId> NetworkErrorTextIds();

std::string LocalizedNetworkErrorMessage(unsigned code);
std::string LocalizedSystemErrorText(unsigned code);
std::string LocalizedErrorText(const SystemException& e);

}  // namespace Vel
