/*
 * Holds the state that a background thread and its observers share for one job: an atomic abort
 * flag polled without a lock, plus flags, callback lists, handlers and the worker thread guarded
 * by the mutex. Each operation copies what it needs under the mutex and then calls handlers,
 * callbacks or Join with the mutex released, so that those calls can re-enter the job. Complete
 * and Fail each fire their callback lists only on their first call.
 */
#include "delivery/jobs/ThreadJob.h"

#include "foundation/threads/Thread.h"

#include <exception>

namespace Vel {

ThreadJob::ThreadJob() : progress_(std::make_shared<DownloadProgress>()) {}

void ThreadJob::Abort() {
    RequestAbort();
    std::shared_ptr<VelThread> thread;
    {
        std::lock_guard lock(mutex_);
        thread = thread_;
    }
    // The thread is copied under the lock and joined outside it; joining is skipped on the job's
    // own thread, which could never wait for itself.
    if (thread && thread.get() != VelThread::GetCurrent()) thread->Join();
}

namespace {
std::atomic<void (*)() noexcept> g_abortNotice{nullptr};
}  // namespace

// The notice is process-wide and atomic, so it can be set from one thread while another aborts.
void ThreadJob::SetAbortNotice(void (*notice)() noexcept) noexcept { g_abortNotice.store(notice); }

void ThreadJob::RequestAbort() {
    // The flag is set before the notice and the handler run, so anything they wake already sees
    // IsAborted as true.
    aborted_.store(true);
    if (const auto notice = g_abortNotice.load()) notice();
    std::function<void()> handler;
    {
        std::lock_guard lock(mutex_);
        handler = abortHandler_;
    }
    if (handler) handler();
}

void ThreadJob::Complete() {
    std::vector<std::function<void()>> callbacks;
    {
        std::lock_guard lock(mutex_);
        if (completed_) return;
        completed_ = true;
        callbacks = completionCallbacks_;
    }
    for (const auto& callback : callbacks)
        if (callback) callback();
}

bool ThreadJob::Fail() {
    std::function<bool()> handler;
    {
        std::lock_guard lock(mutex_);
        // A bare throw rethrows the exception being handled, so Fail is only valid inside a catch
        // block when nobody listens.
        if (!errorHandler_ && failureCallbacks_.empty()) throw;  // the exception being handled
        // An aborted job skips the error handler and goes straight to the failure callbacks.
        if (!aborted_.load()) handler = errorHandler_;
    }
    if (handler && handler()) return true;

    std::vector<std::function<void()>> callbacks;
    {
        std::lock_guard lock(mutex_);
        // A second failure, or a failure after the error handler declined, runs no callbacks again
        // and just returns false.
        if (failed_) return false;
        failed_ = true;
        callbacks = failureCallbacks_;
    }
    for (const auto& callback : callbacks)
        if (callback) callback();
    return false;
}

void ThreadJob::AddCompletionCallback(std::function<void()> callback) {
    bool runNow = false;
    {
        std::lock_guard lock(mutex_);
        completionCallbacks_.push_back(callback);
        // The callback is kept in the list even when it runs at once; Complete will not call it
        // again because completed_ never goes back to false.
        runNow = completed_;
    }
    if (runNow && callback) callback();
}

void ThreadJob::AddFailureCallback(std::function<void()> callback) {
    std::lock_guard lock(mutex_);
    failureCallbacks_.push_back(std::move(callback));
}

void ThreadJob::SetErrorHandler(std::function<bool()> handler) {
    std::lock_guard lock(mutex_);
    errorHandler_ = std::move(handler);
}

void ThreadJob::SetAbortHandler(std::function<void()> handler) {
    std::lock_guard lock(mutex_);
    abortHandler_ = std::move(handler);
}

void ThreadJob::SetThread(std::shared_ptr<VelThread> thread) {
    std::lock_guard lock(mutex_);
    thread_ = std::move(thread);
}

}  // namespace Vel
