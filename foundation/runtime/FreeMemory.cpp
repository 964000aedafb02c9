/*
 * Both functions call glibc's malloc controls only when the C library is glibc and no sanitizer is
 * built in. Otherwise ReturnFreeMemoryToSystem is empty and FixHeapThresholds returns false.
 */
#include "foundation/runtime/FreeMemory.h"

#include <cstdlib>  // Brings in the C library's own macros (__GLIBC__) before they are asked for.

#if defined(__linux__) && !defined(__GLIBC__)
#warning "no malloc_trim in this C library: freed heap pages stay with the process"
#endif

#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define VEL_TRIM_THE_C_HEAP 1
#include <malloc.h>
#endif

namespace Vel {

void ReturnFreeMemoryToSystem() noexcept {
#ifdef VEL_TRIM_THE_C_HEAP
    ::malloc_trim(0);
#endif
}

bool FixHeapThresholds() noexcept {
#ifdef VEL_TRIM_THE_C_HEAP
    constexpr int kOwnMappingFrom = 4 * 1024 * 1024;
    constexpr int kTrimTopOver = 2 * 1024 * 1024;
    const bool mapping = ::mallopt(M_MMAP_THRESHOLD, kOwnMappingFrom) == 1;
    const bool trim = ::mallopt(M_TRIM_THRESHOLD, kTrimTopOver) == 1;
    // Both mallopt calls run even when the first fails, so one threshold may be set while false is
    // returned.
    return mapping && trim;
#else
    return false;
#endif
}

}  // namespace Vel
