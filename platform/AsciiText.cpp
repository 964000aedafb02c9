/*
 * Lower-cases a copy of the text byte by byte through AsciiLower.
 */
#include "platform/AsciiText.h"

namespace Vel::Platform {

std::string ToLower(const std::string& text) {
    std::string out = text;
    for (char& c : out) c = AsciiLower(c);
    return out;
}

}  // namespace Vel::Platform
