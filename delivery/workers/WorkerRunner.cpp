/*
 * Keeps at most one current and one pending worker, both guarded by mutex_, and reports a worker's
 * start, failure and completion to callbacks the caller installs. StartWorker makes a worker
 * current and lends it a binder that ties its job's error handler and completion callback back to
 * OnWorkerFailed and OnWorkerCompleted. RunWorker chooses by priority between starting at once,
 * aborting the current worker first, or parking the new one as pending. Workers and callbacks are
 * copied out under the lock and called outside it. A worker that is no longer current is ignored
 * when it later fails or completes.
 */
#include "delivery/workers/WorkerRunner.h"

#include "foundation/core/Exception.h"
#include "foundation/text/ErrorTexts.h"
#include "foundation/text/LocalizedStrings.h"
#include "foundation/threads/WaitCancel.h"

#include <exception>
#include <mutex>

namespace Vel {
namespace {

// String 152 with its one "%s" replaced by the file name (the name is never read as a format).
std::string FileAccessText(const std::string& fileName) {
    const std::string format = LoadLocalizedString(152);
    // With format "A %s B" and name "f.pak" the result is "A f.pak B"; a format without "%s" gets
    // the name after a space, so "A" gives "A f.pak".
    const auto at = format.find("%s");
    if (at == std::string::npos) return format + " " + fileName;
    return format.substr(0, at) + fileName + format.substr(at + 2);
}

}  // namespace

std::shared_ptr<ITSWorker> WorkerRunner::GetCurrentWorker() const {
    std::lock_guard lock(mutex_);
    return current_;
}

std::shared_ptr<ITSWorker> WorkerRunner::GetPendingWorker() const {
    std::lock_guard lock(mutex_);
    return pending_;
}

bool WorkerRunner::IsWorkerRunning() const { return GetCurrentWorker() != nullptr; }

WorkerType WorkerRunner::GetCurrentWorkerType() const {
    auto current = GetCurrentWorker();
    return current ? current->GetType() : kNoWorker;
}

void WorkerRunner::SetPendingWorker(std::shared_ptr<ITSWorker> worker) {
    const int priority = worker->GetPriority();
    std::lock_guard lock(mutex_);
    // An equal or higher priority replaces the pending worker, while a strictly higher pending one
    // makes this throw: with pending 5, a new 3 throws and a new 5 replaces it.
    if (pending_ && pending_->GetPriority() > priority) throw Exception();
    pending_ = std::move(worker);
}

void WorkerRunner::ClearPendingWorker() {
    // Declared before the lock, so the dropped worker is released after the lock is, outside
    // mutex_.
    std::shared_ptr<ITSWorker> dropped;
    std::lock_guard lock(mutex_);
    dropped.swap(pending_);
}

bool WorkerRunner::StartPendingWorker() {
    std::shared_ptr<ITSWorker> worker;
    {
        std::lock_guard lock(mutex_);
        if (!pending_ || current_) return false;
        worker.swap(pending_);
    }
    StartWorker(std::move(worker));
    return true;
}

void WorkerRunner::StartWorker(std::shared_ptr<ITSWorker> worker) {
    {
        std::lock_guard lock(mutex_);
        if (current_) throw Exception();
        current_ = worker;
    }
    // The binder the worker calls before its job can run: it stores the job in the worker, then
    // binds the job's failure and completion to this runner. The job must not own its worker (the
    // worker owns the job).
    struct Bound {
        std::mutex mutex;
        std::shared_ptr<ThreadJob> job;
    };
    // Shared by every copy of the binder, so a job bound twice gets its handlers once: first by
    // the worker through its binder during Start, then again at the end.
    auto bound = std::make_shared<Bound>();
    // Only weak references to the worker go into the binder and the job's handlers; the worker
    // keeps the binder and its job, so strong ones would form a cycle.
    std::weak_ptr<ITSWorker> weak = worker;
    ThreadJobBinder bind = [this, weak, bound](const std::shared_ptr<ThreadJob>& job) {
        auto w = weak.lock();
        if (!job || !w) return;
        {
            std::lock_guard lock(bound->mutex);
            if (bound->job == job) return;  // bound already
            bound->job = job;
        }
        w->SetJob(job);
        job->SetErrorHandler([this, weak] {
            auto w = weak.lock();
            return w ? OnWorkerFailed(w) : false;
        });
        job->AddCompletionCallback([this, weak] {
            if (auto w = weak.lock()) OnWorkerCompleted(w);
        });
    };
    worker->SetJobBinder(bind);
    // Removes the binder from the worker however StartWorker leaves, even by an exception; the
    // local bind still serves the last call.
    struct ClearBinder {
        ITSWorker& worker;
        ~ClearBinder() { worker.SetJobBinder({}); }
    } clearBinder{*worker};

    std::shared_ptr<ThreadJob> job;
    // Start is retried as long as OnWorkerFailed reports the failure handled. An Exception of any
    // derived type is rethrown as it is, while other exceptions become an Exception.
    // OnWorkerFailed runs inside the catch, so the failure is still being handled when it asks the
    // worker's HandleException.
    for (;;) {
        try {
            try {
                job = worker->Start();
                break;
            } catch (const Exception&) {
                throw;
            } catch (const std::exception& e) {
                throw Exception(e.what());
            } catch (...) {
                throw Exception();
            }
        } catch (const Exception&) {
            if (!OnWorkerFailed(worker)) return;
        }
    }

    // No job means Start did or handed on the work itself; the worker completes at once, running
    // OnFinished and the completion callback.
    if (!job) {
        OnWorkerCompleted(worker);
        return;
    }
    StartedCallback started;
    {
        std::lock_guard lock(mutex_);
        started = started_;
    }
    if (started) started(worker);
    bind(job);  // a job that Start did not bind itself
}

void WorkerRunner::RunWorker(std::shared_ptr<ITSWorker> worker) {
    const int priority = worker->GetPriority();
    std::shared_ptr<ITSWorker> current;
    std::shared_ptr<ITSWorker> dropped;
    {
        std::lock_guard lock(mutex_);
        // A new worker of equal or higher priority drops the pending one: with pending 2, a new 3
        // drops it and a new 1 keeps it.
        if (pending_ && priority >= pending_->GetPriority()) dropped.swap(pending_);
        current = current_;
    }
    if (current) {
        // Below the current worker the new one waits as pending; with current 5, kept pending 4
        // and new 3, SetPendingWorker throws because the pending one outranks it.
        if (priority < current->GetPriority()) {
            SetPendingWorker(std::move(worker));
            return;
        }
        if (!AbortCurrentWorker()) throw Exception();
    }
    StartWorker(std::move(worker));
}

bool WorkerRunner::AbortCurrentWorker() {
    auto current = GetCurrentWorker();
    // True with nothing running; false when the worker declines or has no job yet, and then it
    // stays current.
    if (!current) return true;
    if (!current->ConfirmAbort()) return false;
    auto job = current->GetJob();
    if (!job) return false;
    // The abort is requested without waiting for the job to end. current_ is cleared only if it
    // still holds this worker, after which OnWorkerFailed and OnWorkerCompleted ignore it.
    job->Abort();
    std::lock_guard lock(mutex_);
    if (current_ == current) current_.reset();
    return true;
}

void WorkerRunner::SwitchToPendingWorker() {
    (void)AbortCurrentWorker();
    StartPendingWorker();
}

void WorkerRunner::OnWorkerCompleted(const std::shared_ptr<ITSWorker>& worker) {
    CompletedCallback completed;
    {
        std::lock_guard lock(mutex_);
        if (current_ != worker) return;
        // Cleared before OnFinished, so a worker that OnFinished makes pending can be started from
        // the completion callback.
        current_.reset();
        completed = completed_;
    }
    try {
        worker->OnFinished();
    } catch (const Exception&) {
        // A chained worker below a higher-priority pending one is dropped; the end of this
        // worker is still reported.
    }
    if (completed) completed(worker);
}

bool WorkerRunner::OnWorkerFailed(const std::shared_ptr<ITSWorker>& worker) {
    ErrorCallback error;
    {
        std::lock_guard lock(mutex_);
        if (current_ != worker) return false;
        error = error_;
    }
    // With no error callback installed, HandleException is never asked and the worker fails
    // directly.
    if (error) {
        bool handled = false;
        std::string message;
        try {
            // True means handled and the job retries. A NetworkException or FileException it
            // throws becomes a message instead, and the error callback's answer decides.
            handled = worker->HandleException();
        } catch (const NetworkException& e) {
            message = "Failed downloading " + e.GetUrl() + "\n\n" + LocalizedErrorText(e) + ".\n\n" +
                      LoadLocalizedString(1122);
        } catch (const FileException& e) {
            message = FileAccessText(e.GetFileName()) + "\n\n" + LocalizedErrorText(e);
        } catch (...) {
            // Any other failure is not the user's to retry: it ends the worker below.
        }
        if (!message.empty()) {
            auto job = worker->GetJob();
            CancelScope cancel([job] { return job && job->IsAborted(); });
            handled = error(message);
        }
        if (handled) return true;
    }
    // Unhandled: current_ is cleared if it still holds this worker, and the failed callback learns
    // whether the worker asks to close.
    const bool close = worker->CloseOnFailure();
    FailedCallback failed;
    {
        std::lock_guard lock(mutex_);
        if (current_ == worker) current_.reset();
        failed = failed_;
    }
    if (failed) failed(close);
    return false;
}

void WorkerRunner::SetErrorCallback(ErrorCallback f) {
    std::lock_guard lock(mutex_);
    error_ = std::move(f);
}
void WorkerRunner::SetCompletedCallback(CompletedCallback f) {
    std::lock_guard lock(mutex_);
    completed_ = std::move(f);
}
void WorkerRunner::SetFailedCallback(FailedCallback f) {
    std::lock_guard lock(mutex_);
    failed_ = std::move(f);
}
void WorkerRunner::SetStartedCallback(StartedCallback f) {
    std::lock_guard lock(mutex_);
    started_ = std::move(f);
}

void WorkerRunner::Reset() {
    // The old workers and callbacks move into locals declared before the lock, so they are
    // destroyed after it is released.
    std::shared_ptr<ITSWorker> current, pending;
    ErrorCallback e;
    CompletedCallback c;
    FailedCallback f;
    StartedCallback s;
    std::lock_guard lock(mutex_);
    current.swap(current_);
    pending.swap(pending_);
    e.swap(error_);
    c.swap(completed_);
    f.swap(failed_);
    s.swap(started_);
}

WorkerRunner& GetWorkerRunner() {
    static WorkerRunner runner;
    return runner;
}

std::shared_ptr<ITSWorker> GetCurrentWorker() { return GetWorkerRunner().GetCurrentWorker(); }
bool IsWorkerRunning() { return GetWorkerRunner().IsWorkerRunning(); }
WorkerType GetCurrentWorkerType() { return GetWorkerRunner().GetCurrentWorkerType(); }
void SetPendingWorker(std::shared_ptr<ITSWorker> worker) { GetWorkerRunner().SetPendingWorker(std::move(worker)); }
void ClearPendingWorker() { GetWorkerRunner().ClearPendingWorker(); }
bool StartPendingWorker() { return GetWorkerRunner().StartPendingWorker(); }
void StartWorker(std::shared_ptr<ITSWorker> worker) { GetWorkerRunner().StartWorker(std::move(worker)); }
void RunWorker(std::shared_ptr<ITSWorker> worker) { GetWorkerRunner().RunWorker(std::move(worker)); }
bool AbortCurrentWorker() { return GetWorkerRunner().AbortCurrentWorker(); }
void SwitchToPendingWorker() { GetWorkerRunner().SwitchToPendingWorker(); }
void SetWorkerErrorCallback(WorkerRunner::ErrorCallback f) { GetWorkerRunner().SetErrorCallback(std::move(f)); }
void SetWorkerCompletedCallback(WorkerRunner::CompletedCallback f) {
    GetWorkerRunner().SetCompletedCallback(std::move(f));
}
void SetWorkerFailedCallback(WorkerRunner::FailedCallback f) { GetWorkerRunner().SetFailedCallback(std::move(f)); }
void SetWorkerStartedCallback(WorkerRunner::StartedCallback f) { GetWorkerRunner().SetStartedCallback(std::move(f)); }

}  // namespace Vel
