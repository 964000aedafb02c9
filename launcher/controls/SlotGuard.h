#pragma once
// The one boundary for exceptions in the launcher's slots, event handlers, event filters and
// queued functions: nothing may leave them into Qt's event loop.
//
// Contract:
// - GuardSlot(where, body) runs body and answers true when it ended normally. Whatever it
//   throws is caught there, written to the standard error as one line
//   "Trailstarter: <where> failed: <text>" (the exception's text; "unknown exception" for one
//   not derived from std::exception; nothing after "failed" for an empty text), and dropped;
//   the answer is then false.
// - GuardSlot(where, body, fallback) is the same for a body with a result: body's result, or
//   fallback when it threw.
// - The guard only sees what escaped the body: a failure the slot reports itself (a prompt,
//   a return value, the worker runner's refusals it catches) is the slot's own business and
//   stays as the slot handles it.
// - Any thread; the line is written in one call, so lines of two threads never mix.

#include "foundation/core/CaughtException.h"

#include <type_traits>
#include <utility>

namespace Vel {

template <class F>
bool GuardSlot(const char* where, F&& body) noexcept {
    try {
        std::forward<F>(body)();
        return true;
    } catch (...) {
        LogCaughtException(where);
        return false;
    }
}

template <class F, class R>
R GuardSlot(const char* where, F&& body, R fallback) noexcept {
    static_assert(std::is_nothrow_move_constructible_v<R>);
    try {
        return std::forward<F>(body)();
    } catch (...) {
        LogCaughtException(where);
        return fallback;
    }
}

}  // namespace Vel
