#pragma once
// Lower-casing of ASCII letters, the one case rule of the settings files, resource paths, host
// names and URL schemes: 'A' to 'Z' become 'a' to 'z', every other byte (UTF-8 included) stays.
//
// Contract:
// - No locale is consulted; the results depend on the bytes alone. No state: any thread may
//   call these at any time.

#include <string>

namespace Vel::Platform {

constexpr char AsciiLower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// ASCII letters lower-cased byte by byte; other bytes unchanged.
std::string ToLower(const std::string& text);

}  // namespace Vel::Platform
