#include "foundation/runtime/FreeMemory.h"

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

}  // namespace Vel
