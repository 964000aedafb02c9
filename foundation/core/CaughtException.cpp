#include "foundation/core/CaughtException.h"

#include <cstdio>
#include <exception>

namespace Vel {

void LogCaughtException(const char* where) noexcept {
    const char* text = "unknown exception";
    try {
        throw;
    } catch (const std::exception& e) {
        // The object outlives this block: the caller's handler is still active.
        text = e.what();
    } catch (...) {
    }
    std::fprintf(stderr, "Trailstarter: %s failed%s%s\n", where, *text != '\0' ? ": " : "", text);
}

}  // namespace Vel
