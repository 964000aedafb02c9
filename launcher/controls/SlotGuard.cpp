#include "launcher/controls/SlotGuard.h"

#include <cstdio>
#include <exception>

namespace Vel {

void LogSlotFailure(const char* where) noexcept {
    const char* text = "unknown exception";
    try {
        throw;
    } catch (const std::exception& e) {
        text = e.what();
    } catch (...) {
    }
    // One formatted write: no allocation (the failure may be bad_alloc), no interleaving.
    std::fprintf(stderr, "Trailstarter: %s failed%s%s\n", where, *text != '\0' ? ": " : "", text);
}

}  // namespace Vel
