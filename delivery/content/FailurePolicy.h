#pragma once
// The network failure policy of the download threads: the count of threads that can still make
// progress, the error pulse that releases those stuck after a failure, and the decision about
// a cycle's failed fetches: try again while some thread makes progress, the next server once
// every thread is stuck, then the content job's question.
//
// Contract:
// - Counts: every download thread is active unless it waits after a failure (LeaveForError up
//   to the pulse that releases it); idle while it waits for work. A pulse counts the threads it
//   releases as active at once, before they have woken, and a thread that left before a pulse
//   always sees it (it waits for the generation it saw as it left).
// - SomeThreadCanProgress: a busy thread (one with an item that has not failed), or an idle one
//   with work queued for it. Idle threads with nothing queued do not hold a failure back.
// - OnNetworkFailures judges only failures of the current generation (DownloadItem::
//   failureGeneration, from LeaveForError): one from before the last pulse is queued again as
//   it is, since that pulse already moved on from its server and released its thread.
// - OnNetworkFailures acts only through IFailureActions and completions (false, of items of
//   types other than kTypeContent); it is driven by one thread at a time (the writer's) and
//   takes its own lock only around the counts, never while it acts.
// - Before the content job is asked, what was fetched is written (WriteFetched): the question
//   may wait long, and a close while it waits must lose no fetched file.
// - Waits end at once on a pulse or on WakeAll with `stopping` set. Any thread may call.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <vector>

#include "delivery/content/DownloadItem.h"

namespace Vel::ContentDownload {

// What the failure policy acts on: the queue and the content servers around it.
class IFailureActions {
public:
    virtual ~IFailureActions() = default;
    // Items are queued for a type whose job is not aborted.
    virtual bool HasQueuedWork() const = 0;
    // Moves to the next content server; false when there is none (the last was tried).
    virtual bool NextServer() = 0;
    // Back to the first content server.
    virtual void ResetServers() = 0;
    // Queues failed items again without counting them to their job's total once more.
    virtual void Requeue(const std::vector<DownloadItem>& items) = 0;
    // Writes the files fetched and waiting for the writer into the archives and flushes them,
    // so that while the content job is asked the done count is what the archives hold.
    virtual void WriteFetched() = 0;
    // Hands the error to the content job: true when its handler answers "retry".
    virtual bool AskContentJob(const std::exception_ptr& error) = 0;
    // Empties the content queue type (its job is aborted).
    virtual void AbortContent() = 0;
};

class FailurePolicy {
public:
    // `stopping` ends the pulse waits once WakeAll is called; it outlives this object.
    explicit FailurePolicy(const std::atomic<bool>& stopping) : stopping_(stopping) {}
    FailurePolicy(const FailurePolicy&) = delete;
    FailurePolicy& operator=(const FailurePolicy&) = delete;

    // Threads about to start: active and idle from here, before they run.
    void AddThreads(int count);
    // A thread took a work count (busy) and is done with it (idle again).
    void BeginWork();
    void EndWork();
    // A thread ends.
    void EndThread();
    // Every count back to 0 (the threads are gone).
    void Reset();

    // A thread's fetch failed: it leaves the active count. The generation to wait past, and the
    // failed item's failureGeneration.
    std::uint64_t LeaveForError();
    // Waits for the first pulse after `generation` (or the stop); a stop counts it active again.
    void WaitForPulse(std::uint64_t generation);
    // Releases every thread waiting after a failure.
    void Pulse();
    // Ends the pulse waits to look at `stopping`.
    void WakeAll();

    bool SomeThreadCanProgress(const IFailureActions& actions) const;
    // Decides about a cycle's failed fetches (may be empty: nothing happens).
    void OnNetworkFailures(const std::vector<DownloadItem>& all, IFailureActions& actions);

    int GetActiveCount() const;
    int GetIdleCount() const;
    int GetErrorWaitingCount() const;

private:
    const std::atomic<bool>& stopping_;
    mutable std::mutex lock_;
    std::condition_variable pulsed_;
    std::uint64_t generation_ = 0;
    int active_ = 0;        // threads not waiting after a failure
    int idle_ = 0;          // threads waiting for work
    int errorWaiting_ = 0;  // threads failed and not yet released by a pulse
};

}  // namespace Vel::ContentDownload
