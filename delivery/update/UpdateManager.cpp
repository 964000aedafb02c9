#include "delivery/update/UpdateManager.h"
#include "delivery/net/HttpClient.h"

#include <unistd.h>

#include <memory>
#include <utility>

#include "delivery/update/AppRequestScheduler.h"
#include "delivery/workers/MainWindowMessages.h"
#include "delivery/update/PeriodicWrapper.h"
#include "foundation/core/AppEnvironment.h"
#include "foundation/core/FatalError.h"
#include "foundation/runtime/ProcessRuntime.h"
#include "foundation/threads/SequenceChecker.h"
#include "foundation/threads/ThreadPool.h"
#include "platform/InstanceObject.h"
#include "platform/Process.h"

namespace Vel::UpdateManager {
namespace {

// The update manager's process-wide state, one object behind the UpdateManager functions; every
// member but Lock is called under its lock. The job that runs is one enumerated state; beside it
// the abort of that job (or of the next one, until it starts), the updater applying files,
// and the shutdown, which the job's threads read; then the router's last answer and the client,
// which no job changes.
class UpdateManagerState {
public:
    enum class Job { kNone, kUpdate, kMoveContent };

    std::unique_lock<VelMutex> Lock() { return std::unique_lock(lock_); }

    // The job state values of the UpdateManager functions, and back.
    static Job JobOf(int jobState) {
        switch (jobState) {
            case kNoJob: return Job::kNone;
            case kUpdateJob: return Job::kUpdate;
            case kMoveContentJob: return Job::kMoveContent;
            default: FatalError("update manager: unknown job state");
        }
    }

    Job GetJob() const { return job_; }
    void StartJob(Job job) {
        job_ = job;
        abortRequested_ = false;
    }
    bool TryStartJob(Job job) {
        if (job_ != Job::kNone) return false;
        StartJob(job);
        return true;
    }
    void HandOverUpdateJob(bool aborted) {
        job_ = Job::kUpdate;
        abortRequested_ = aborted;
    }
    // The abort stays until the next job starts.
    void FinishJob() { job_ = Job::kNone; }

    bool IsAbortRequested() const { return abortRequested_; }
    // Refused (false) while the updater applies files.
    bool RequestAbort() {
        if (applying_) return false;
        abortRequested_ = true;
        if (pool_) pool_->ClearJobs();
        return true;
    }
    bool IsApplying() const { return applying_; }
    // The update's apply, on the update pool's thread.
    void SetApplying(bool applying) {
        VEL_DCHECK_CALLED_ON_VALID_SEQUENCE(applySequence_);
        applying_ = applying;
    }

    // The update pool, and the shutdown that ends it: the abort is set whatever applies, the
    // queued jobs go, and the pool is handed out to be stopped outside the lock.
    const std::shared_ptr<VelThreadPool>& GetPool() const { return pool_; }
    std::shared_ptr<VelThreadPool> ReplacePool(std::shared_ptr<VelThreadPool> pool) {
        return std::exchange(pool_, std::move(pool));
    }
    std::shared_ptr<VelThreadPool> BeginShutdown() {
        shuttingDown_ = true;
        abortRequested_ = true;
        if (pool_) pool_->ClearJobs();
        return std::move(pool_);
    }
    void EndShutdown() { shuttingDown_ = false; }
    bool IsShuttingDown() const { return shuttingDown_; }
    // Once the pool's thread has ended: the next pool's thread applies the next update.
    void PoolThreadEnded() { VEL_DETACH_FROM_SEQUENCE(applySequence_); }

    // At most one router request at a time, and none while the client runs.
    bool StartVersionRequest() {
        if (requestPending_ || ClientRuns()) return false;
        requestPending_ = true;
        return true;
    }
    void StoreVersionInfo(const VersionNumber& version, bool maintenance) {
        requestPending_ = false;
        lastVersion_ = version;
        maintenance_ = maintenance;
    }
    const VersionNumber& GetLastVersion() const { return lastVersion_; }
    bool IsMaintenance() const { return maintenance_; }
    void SetClientRunning(bool running) { clientRunning_ = running; }
    // A client we started, or one whose instance object someone holds (started by the player or
    // by another launcher).
    bool ClientRuns() const { return clientRunning_ || Platform::InstanceObject::Exists(ClientInstanceObjectName()); }

    void SetLastFailure(UpdateFailure failure) { lastFailure_ = std::move(failure); }
    UpdateFailure TakeLastFailure() { return std::exchange(lastFailure_, UpdateFailure()); }
    void SetRequester(VersionRequester requester) { requester_ = std::move(requester); }
    const VersionRequester& GetRequester() const { return requester_; }

    // Tests: back to a process that has not yet asked or run anything; the pool, the requester
    // and the shutdown stay.
    void Reset() {
        job_ = Job::kNone;
        abortRequested_ = false;
        maintenance_ = false;
        requestPending_ = false;
        clientRunning_ = false;
        applying_ = false;
        lastFailure_ = UpdateFailure();
        lastVersion_ = VersionNumber();
        VEL_DETACH_FROM_SEQUENCE(applySequence_);
    }

private:
    VelMutex lock_{"UpdateManager"};
    Job job_ = Job::kNone;
    bool abortRequested_ = false;
    bool applying_ = false;
    bool shuttingDown_ = false;
    bool maintenance_ = false;
    bool requestPending_ = false;
    bool clientRunning_ = false;
    UpdateFailure lastFailure_;
    VersionNumber lastVersion_;
    VersionRequester requester_;
    std::shared_ptr<VelThreadPool> pool_;
    VEL_SEQUENCE_CHECKER(applySequence_);
};

UpdateManagerState& State() {
    static UpdateManagerState state;
    return state;
}

// Stops a pool taken out of the module state and lets go of it. Outside the update-manager
// lock, which its jobs take; stopped (its thread joined) first, so that whichever holder of a
// GetUpdateThreadPool reference lets go last is never the pool's own thread.
void StopAndRelease(std::shared_ptr<VelThreadPool> pool) {
    if (pool) pool->Stop();
}

}  // namespace

void Init(RouterConnector::IRequestScheduler* scheduler) {
    auto pool = std::make_shared<VelThreadPool>("", 1, VelThread::kKindWorker);
    {
        auto lock = Lock();
        pool = State().ReplacePool(std::move(pool));
    }
    StopAndRelease(std::move(pool));  // a previous pool, as in Shutdown
    {
        auto lock = Lock();
        State().PoolThreadEnded();
    }
    RouterConnector::IRequestScheduler& target =
        scheduler != nullptr ? *scheduler : RouterConnector::AppRequestScheduler();
    auto periodic =
        std::make_shared<PeriodicWrapper>([] { return PeriodicVersionCheck(true); }, kVersionCheckInterval, target);
    periodic->Schedule();
}

void Shutdown() {
    std::shared_ptr<VelThreadPool> pool;
    {
        auto lock = Lock();
        pool = State().BeginShutdown();
    }
    WakeHttpTransfers();              // a running download sees the abort now
    StopAndRelease(std::move(pool));  // ends and joins its thread, outside the lock its jobs take
    auto lock = Lock();
    State().PoolThreadEnded();
    State().EndShutdown();
}

std::shared_ptr<VelThreadPool> GetUpdateThreadPool() {
    auto lock = Lock();
    return State().GetPool();
}

std::unique_lock<VelMutex> Lock() { return State().Lock(); }

bool RequestVersion(bool notify) {
    UpdateManagerState& s = State();
    if (!s.StartVersionRequest()) return true;
    auto callback = [notify](const RouterConnector::VersionInfo& info) { OnVersionInfo(info, notify); };
    if (s.GetRequester()) {
        s.GetRequester()(callback);
    } else {
        RouterConnector::RequestVersion(callback);
    }
    return true;
}

bool PeriodicVersionCheck(bool notify) {
    auto lock = Lock();
    return RequestVersion(notify);
}

void CheckForUpdate() {
    auto lock = Lock();
    RequestVersion(false);
}

void OnClientExited() {
    auto lock = Lock();
    State().SetClientRunning(false);
    RequestVersion(true);
}

void SetClientRunning() {
    auto lock = Lock();
    State().SetClientRunning(true);
}

bool IsClientRunning() {
    auto lock = Lock();
    return State().ClientRuns();
}

std::string ClientInstanceObjectName() { return InstanceObjectName(true, kClientObjectName); }

bool IsMaintenanceMode() {
    auto lock = Lock();
    return State().IsMaintenance();
}

bool IsUpdateRunning() {
    auto lock = Lock();
    return State().GetJob() == UpdateManagerState::Job::kUpdate;
}

bool CanStartClient() {
    auto lock = Lock();
    const UpdateManagerState& s = State();
    return s.GetJob() == UpdateManagerState::Job::kNone && !s.GetLastVersion().IsNull() && !s.IsMaintenance() &&
           !s.ClientRuns();
}

VersionNumber GetLastVersion() {
    auto lock = Lock();
    return State().GetLastVersion();
}

bool Abort() {
    auto lock = Lock();
    if (!State().RequestAbort()) return false;
    WakeHttpTransfers();  // a running download sees the abort now
    return true;
}

void SetApplying(bool applying) {
    auto lock = Lock();
    State().SetApplying(applying);
}

bool IsApplying() {
    auto lock = Lock();
    return State().IsApplying();
}

void SetLastFailure(UpdateFailure failure) {
    auto lock = Lock();
    State().SetLastFailure(std::move(failure));
}

UpdateFailure TakeLastFailure() {
    auto lock = Lock();
    return State().TakeLastFailure();
}

bool IsShuttingDown() {
    auto lock = Lock();
    return State().IsShuttingDown();
}

bool IsAbortRequested() {
    auto lock = Lock();
    return State().IsAbortRequested();
}

void MarkJobStarted(int jobState) {
    auto lock = Lock();
    State().StartJob(UpdateManagerState::JobOf(jobState));
}

bool TryStartJob(int jobState) {
    auto lock = Lock();
    return State().TryStartJob(UpdateManagerState::JobOf(jobState));
}

void HandOverUpdateJob(bool aborted) {
    auto lock = Lock();
    State().HandOverUpdateJob(aborted);
}

void MarkJobFinished() {
    auto lock = Lock();
    State().FinishJob();
}

void OnVersionInfo(const RouterConnector::VersionInfo& info, bool notify) {
    auto lock = Lock();
    UpdateManagerState& s = State();
    bool maintenance = info.maintenance != 0;
    GetParameterStore().Get("trailstarter.maintenanceMode", ParameterType::Bool, maintenance);
    s.StoreVersionInfo(info.version, maintenance);

    VersionNumber local;
    const bool localKnown = ReadClientVersion(local);
    LoadClientVersionString();
    if (s.GetJob() != UpdateManagerState::Job::kNone || s.ClientRuns()) return;
    const bool current = localKnown && local == s.GetLastVersion();
    PostMainWindowMessage(current || !notify ? MainWindowMessage::VersionCurrent : MainWindowMessage::StartUpdate);
}

std::string ResultText(int code) {
    switch (code) {
        case 0: return "Done";
        case 1: return "Done: Restarting...";
        case 2: return "Aborting...";
        case 3:
        case 4:
        case 5:
        case 6:
        case 7: return "";
        default: FatalError("update result out of range");
    }
}

bool IsFailureResult(int code) {
    if (code < 0 || code > 7) FatalError("update result out of range");
    return code >= 3;
}

std::vector<std::string> RestartArguments() {
    std::vector<std::string> arguments{"--quiet", "--wait-for-parent", std::to_string(::getpid())};
    // A demo or test installation is set up by its command line: the new instance must talk to
    // the same servers. Only the key=value parameters go on, never a switch.
    const auto& assignments = GetParameterStore().GetImportedAssignments();
    arguments.insert(arguments.end(), assignments.begin(), assignments.end());
    return arguments;
}

bool RestartSelf() {
    try {
        const std::string& path = Platform::ExecutablePath();
        if (path.empty()) return false;
        Platform::ProcessStart start;
        start.program = path;
        start.arguments = RestartArguments();
        return Platform::StartProcess(start) > 0;
    } catch (...) {
        return false;
    }
}

bool WaitForParentProcess(pid_t pid, int milliseconds) {
    try {
        return Platform::WaitForProcessExit(pid, milliseconds);
    } catch (...) {
        return false;
    }
}

void SetVersionRequesterForTesting(VersionRequester requester) {
    auto lock = Lock();
    State().SetRequester(std::move(requester));
}

void ResetForTesting() {
    auto lock = Lock();
    State().Reset();
}

}  // namespace Vel::UpdateManager
