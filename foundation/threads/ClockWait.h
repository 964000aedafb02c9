#pragma once
// Condition waits bounded by a deadline on an IClock (the process's steady clock, or a test's).
//
// Contract:
// - WaitUntilOn waits on `changed`, with `lock` held around each look at `done`, until `done`
//   holds (true) or `clock` has reached `deadline` (false). A notification ends the wait at
//   once; `done` is looked at after each wake-up.
// - The steady clock is the one condition variables wait on: the wait lasts until the deadline.
//   Any other clock (a test's fake one) moves without notice, so the wait looks at it, and at
//   `done`, again at least every kClockLook of real time.
// - It throws only what `done` or the clock throw.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "foundation/time/Clock.h"

namespace Vel {

inline constexpr std::chrono::milliseconds kClockLook{5};

template <typename Predicate>
bool WaitUntilOn(std::condition_variable& changed, std::unique_lock<std::mutex>& lock, const IClock& clock,
                 MonoTime deadline, Predicate done) {
    const bool steady = dynamic_cast<const SteadyClock*>(&clock) != nullptr;
    while (!done()) {
        const MonoTime now = clock.Now();
        if (now >= deadline) return false;
        MonoDuration left = deadline - now;
        if (!steady) left = std::min<MonoDuration>(left, kClockLook);
        changed.wait_for(lock, left);
    }
    return true;
}

}  // namespace Vel
