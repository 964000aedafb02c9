/*
 * Binds each checker to the first thread that checks it, and reports checks from any other thread
 * through the installed test hook or else as a fatal error.
 */
#include "foundation/threads/SequenceChecker.h"

#include <utility>

#include "foundation/core/FatalError.h"

namespace Vel {
namespace {

std::mutex g_hookLock;
std::function<void(std::string_view)> g_hook;  // guarded by g_hookLock

void ReportFailure(std::string_view where) {
    // The hook is copied under its lock and called after the lock is left, so a hook that checks
    // again does not block on it.
    std::function<void(std::string_view)> hook;
    {
        std::lock_guard lock(g_hookLock);
        hook = g_hook;
    }
    if (hook) {
        hook(where);
        return;
    }
    FatalError(where);
}

}  // namespace

bool SequenceCheckerImpl::CalledOnValidSequence() const {
    const std::thread::id self = std::this_thread::get_id();
    std::lock_guard lock(lock_);
    // An empty id is the detached state; the first check after it binds the caller and passes.
    if (bound_ == std::thread::id()) bound_ = self;
    return bound_ == self;
}

void SequenceCheckerImpl::DetachFromSequence() {
    std::lock_guard lock(lock_);
    bound_ = std::thread::id();
}

void SequenceCheckerImpl::Check(std::string_view where) const {
    if (!CalledOnValidSequence()) ReportFailure(where);
}

ScopedSequenceCheckFailureHook::ScopedSequenceCheckFailureHook(std::function<void(std::string_view)> onFailure) {
    std::lock_guard lock(g_hookLock);
    g_hook = std::move(onFailure);
}

ScopedSequenceCheckFailureHook::~ScopedSequenceCheckFailureHook() {
    std::lock_guard lock(g_hookLock);
    g_hook = nullptr;
}

}  // namespace Vel
