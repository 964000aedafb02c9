/*
 * Passes a failure's label to LogCaughtException behind one noexcept, non-template function.
 */
#include "launcher/controls/SlotGuard.h"

#include "foundation/core/CaughtException.h"

namespace Vel {

void LogSlotFailure(const char* where) noexcept { LogCaughtException(where); }

}  // namespace Vel
