/*
 * Concrete workers the runner drives. Each Start either hands a new job to the worker backend or
 * runs a body on a thread of its own. OnFinished or HandleException then chains the next worker by
 * making it pending. Dynamic content goes from a mode-0 download to mode-1 downloads, then
 * possibly a cleanup. A corrupt archive found by a download or cleanup schedules a repair, which
 * queues a mode-0 download again.
 */
#include "delivery/workers/Workers.h"

#include "delivery/workers/WorkerBackend.h"
#include "delivery/workers/WorkerRunner.h"
#include "delivery/workers/WorkerStatus.h"
#include "delivery/archive/ZipCorruptException.h"
#include "foundation/core/Exception.h"
#include "foundation/runtime/FreeMemory.h"
#include "foundation/threads/Thread.h"
#include "platform/Prompt.h"

#include <functional>

namespace Vel {
// ---- OwnThreadWorker

std::shared_ptr<ThreadJob> OwnThreadWorker::StartOnOwnThread(std::string threadName,
                                                             std::function<void(std::shared_ptr<ThreadJob>)> body) {
    auto job = std::make_shared<ThreadJob>();
    // The thread holds the job only weakly while the job keeps the thread, which avoids a cycle; a
    // released or aborted job ends the loop before each run.
    std::weak_ptr<ThreadJob> weak = job;
    auto thread = std::make_shared<VelThread>(
        [weak, body = std::move(body)] {
            struct TrimAtEnd {
                // What the work let go goes back to the system (malloc keeps it otherwise).
                ~TrimAtEnd() { ReturnFreeMemoryToSystem(); }
            } trim;
            for (;;) {
                auto job = weak.lock();
                if (!job || job->IsAborted()) return;
                try {
                    body(job);
                    return;
                } catch (...) {
                    try {
                        // Handled means the player chose Retry: run the body again.
                        if (!job->Fail()) return;
                    } catch (...) {
                        return;  // nobody took the failure; the job stays unfinished
                    }
                }
            }
        },
        std::move(threadName), VelThread::kKindWorker);
    job->SetThread(thread);
    SetWorkerProgress(job->GetProgress());
    SetWorkerStatusText(GetTitle());
    // BindJob runs before the thread starts, so whatever it attaches is in place before the body
    // can fail or finish.
    BindJob(job);
    thread->Start();
    return job;
}

// ---- UpdateWorker

std::shared_ptr<ThreadJob> UpdateWorker::Start() {
    auto job = std::make_shared<ThreadJob>();
    BindJob(job);
    GetWorkerBackend().StartUpdate(job);
    return job;
}

bool UpdateWorker::ConfirmAbort() { return GetWorkerBackend().AbortUpdate(); }

void UpdateWorker::OnFinished() { EndWorkerStatus(); }

VelURI UpdateWorker::GetInfoUrl() {
    // Computed once: if building it throws Exception, the empty address is kept for every later
    // call too.
    static const VelURI url = [] {
        try {
            return VelURI("http://" + GetWorkerBackend().GetLauncherWebHost() + "/trailstarter/sf/patching.html");
        } catch (const Exception&) {
            return VelURI();  // a host that makes no address: no page
        }
    }();
    return url;
}

// ---- MoveContentWorker

std::shared_ptr<ThreadJob> MoveContentWorker::Start() {
    auto job = std::make_shared<ThreadJob>();
    BindJob(job);
    GetWorkerBackend().StartMoveContent(job, destination_);
    return job;
}

void MoveContentWorker::OnFinished() { EndWorkerStatus(); }

// ---- DownloadDynamicContentWorker

std::shared_ptr<ThreadJob> DownloadDynamicContentWorker::Start() {
    try {
        // The flags are set before the job can end, since OnFinished reads them.
        auto bind = [this, runner = GetJobBinder()](const std::shared_ptr<ThreadJob>& job) {
            compactAfter_ = true;
            jobStarted_ = true;
            if (runner) runner(job);
        };
        // Cleared so that a run which starts no job does not count as started.
        jobStarted_ = false;
        auto job = GetWorkerBackend().StartPlanetDataDownload(mode_, bind);
        if (job) {
            compactAfter_ = true;
            jobStarted_ = true;
        }
        return job;
    } catch (const ZipCorruptException& e) {
        SetPendingWorker(std::make_shared<RepairDynamicContentWorker>(e.GetArchivePath()));
        repairScheduled_ = true;
        return nullptr;
    }
}

void DownloadDynamicContentWorker::OnFinished() {
    if (repairScheduled_) return;
    // Mode 0 is always followed by mode 1, and mode 1 repeats while its run started a job. After
    // that comes a cleanup if compactAfter_ is set; otherwise the status ends.
    if (mode_ == 0 || jobStarted_) {
        SetPendingWorker(std::make_shared<DownloadDynamicContentWorker>(1, compactAfter_.load()));
    } else if (compactAfter_) {
        SetPendingWorker(std::make_shared<CleanupDynamicContentWorker>());
    } else {
        EndWorkerStatus();
    }
}

bool DownloadDynamicContentWorker::HandleException() {
    try {
        // Rethrows the failure being handled, so it may only be called during one; other
        // exceptions leave this method for the runner to report.
        throw;
    } catch (const ZipCorruptException& e) {
        SetPendingWorker(std::make_shared<RepairDynamicContentWorker>(e.GetArchivePath()));
        repairScheduled_ = true;
    }
    // False: the worker fails rather than retrying, and the repair waits as pending.
    return false;
}

// ---- CleanupDynamicContentWorker

std::shared_ptr<ThreadJob> CleanupDynamicContentWorker::Start() {
    return StartOnOwnThread("Cleaning planet data thread",
                            [](std::shared_ptr<ThreadJob> job) { GetWorkerBackend().CleanupPaks(std::move(job)); });
}

void CleanupDynamicContentWorker::OnFinished() { EndWorkerStatus(); }

bool CleanupDynamicContentWorker::HandleException() {
    try {
        throw;
    } catch (const ZipCorruptException& e) {
        SetPendingWorker(std::make_shared<RepairDynamicContentWorker>(e.GetArchivePath()));
    }
    return false;
}

// ---- RepairDynamicContentWorker

std::shared_ptr<ThreadJob> RepairDynamicContentWorker::Start() {
    return StartOnOwnThread("Repair dynamic content thread", [path = archivePath_](std::shared_ptr<ThreadJob> job) {
        GetWorkerBackend().RepairPak(std::move(job), path);
    });
}

bool RepairDynamicContentWorker::ConfirmAbort() {
    // Only a Yes lets the repair be aborted.
    return Platform::ShowPrompt("Aborting while repairing can lead to corrupt data. Are you sure you want to continue?",
                                Platform::PromptButtons::YesNo, Platform::PromptIcon::Warning) == Platform::kIdYes;
}

void RepairDynamicContentWorker::OnFinished() {
    EndWorkerStatus();
    // Throws if a higher-priority worker is already pending; this happens after the status has
    // ended, and OnWorkerCompleted swallows it.
    SetPendingWorker(std::make_shared<DownloadDynamicContentWorker>(0, false));
}

}  // namespace Vel
