#include "delivery/content/FailurePolicy.h"

namespace Vel::ContentDownload {

void FailurePolicy::AddThreads(int count) {
    std::lock_guard lock(lock_);
    active_ += count;
    idle_ += count;
}

void FailurePolicy::BeginWork() {
    std::lock_guard lock(lock_);
    --idle_;
}

void FailurePolicy::EndWork() {
    std::lock_guard lock(lock_);
    ++idle_;
}

void FailurePolicy::EndThread() {
    std::lock_guard lock(lock_);
    --active_;
}

void FailurePolicy::Reset() {
    std::lock_guard lock(lock_);
    active_ = 0;
    idle_ = 0;
    errorWaiting_ = 0;
}

std::uint64_t FailurePolicy::LeaveForError() {
    std::lock_guard lock(lock_);
    --active_;
    ++errorWaiting_;
    return generation_;
}

void FailurePolicy::WaitForPulse(std::uint64_t generation) {
    std::unique_lock lock(lock_);
    pulsed_.wait(lock, [&] { return generation_ != generation || stopping_.load(); });
    if (generation_ != generation) return;  // the pulse counted this thread active again
    --errorWaiting_;
    ++active_;
}

void FailurePolicy::Pulse() {
    {
        // The released threads are active from the pulse on, not only once each has woken:
        // a failure judged meanwhile must not take them for stuck ones.
        std::lock_guard lock(lock_);
        ++generation_;
        active_ += errorWaiting_;
        errorWaiting_ = 0;
    }
    pulsed_.notify_all();
}

void FailurePolicy::WakeAll() {
    { std::lock_guard lock(lock_); }
    pulsed_.notify_all();
}

bool FailurePolicy::SomeThreadCanProgress(const IFailureActions& actions) const {
    // Queued items first: an item taken between the two looks leaves its thread busy.
    const bool queued = actions.HasQueuedWork();
    std::lock_guard lock(lock_);
    // Busy threads hold an item that has not failed; idle ones progress only with work queued.
    const int busy = active_ - idle_;
    return busy > 0 || (queued && idle_ > 0);
}

void FailurePolicy::OnNetworkFailures(const std::vector<DownloadItem>& all, IFailureActions& actions) {
    // A failure from before the last pulse was decided with that pulse (the next server, or the
    // content job's answer), which released its thread: it is tried again and decides nothing.
    // Judged again, it would take the threads that finished meanwhile for stuck ones.
    std::vector<DownloadItem> failed;
    std::vector<DownloadItem> decided;
    {
        std::lock_guard lock(lock_);
        for (const auto& item : all) (item.failureGeneration == generation_ ? failed : decided).push_back(item);
    }
    if (!decided.empty()) actions.Requeue(decided);
    if (failed.empty()) return;
    if (SomeThreadCanProgress(actions)) {
        // Some thread still makes progress: try again; the stuck ones stay waiting. Threads
        // with nothing to do make none: with them alone left the failure goes on at once.
        actions.Requeue(failed);
        return;
    }
    if (actions.NextServer()) {
        actions.Requeue(failed);
        Pulse();
        return;
    }
    actions.ResetServers();
    std::vector<DownloadItem> collected;
    for (const auto& item : failed) {
        if (item.type == kTypeContent)
            collected.push_back(item);
        else
            Complete(item, false);
    }
    if (!collected.empty()) {
        actions.WriteFetched();
        if (actions.AskContentJob(std::make_exception_ptr(*collected.front().error)))
            actions.Requeue(collected);
        else
            actions.AbortContent();
    }
    Pulse();
}

int FailurePolicy::GetActiveCount() const {
    std::lock_guard lock(lock_);
    return active_;
}

int FailurePolicy::GetIdleCount() const {
    std::lock_guard lock(lock_);
    return idle_;
}

int FailurePolicy::GetErrorWaitingCount() const {
    std::lock_guard lock(lock_);
    return errorWaiting_;
}

}  // namespace Vel::ContentDownload
