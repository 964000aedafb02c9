#pragma once
// The work of the download threads: one slot per queue type with its queued items (most urgent
// first), the type's job, the count of its items pending and its drained state, and the work
// semaphore the threads wait on.
//
// Contract:
// - An item is pending from Push until it is counted out (Retire, RetireUnlessLast): queued,
//   being fetched, waiting for or at the writer. Its type is drained exactly when its pending
//   count is 0; a count below 0 is a fatal error. The pending count, the drained flag and the
//   archive space of the pending items change together under the slot's count lock.
// - Locks: a slot's lock guards its queued items and its job; its count lock what is counted.
//   The count lock is taken inside the slot's lock (as an item is queued), never the other way;
//   no other lock is taken under either, and no item's or job's callback runs under them.
// - TakeNext gives the most urgent item of type 0, then of type 1; equal priorities keep their
//   queuing order; a type whose job is aborted gives nothing.
// - One work count stands for each item queued (ReleaseWork, after Push); whoever takes queued
//   items out other than through a thread's count (a drain) takes their counts back.
// - The drained waits wait without a lock held and end at once on a notification.
// - Every member may be called from any thread.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "delivery/content/DownloadItem.h"
#include "foundation/threads/Semaphore.h"

namespace Vel::ContentDownload {

// The archive room pending items take, and where they go: to the archive an item names, or
// (a new file) to an archive of the file's group.
struct PendingSpace {
    std::uint64_t total = 0;
    std::map<std::string, std::uint64_t> byArchive;
    std::map<std::string, std::uint64_t> byGroup;
    void Add(const DownloadItem& item);
    void Remove(const DownloadItem& item);
};

class DownloadWorkQueue {
public:
    DownloadWorkQueue() = default;
    DownloadWorkQueue(const DownloadWorkQueue&) = delete;
    DownloadWorkQueue& operator=(const DownloadWorkQueue&) = delete;

    // A type outside 0..kTypeCount-1 throws Exception (empty text) in every member taking one.
    void SetTypeJob(std::uint32_t type, std::shared_ptr<ThreadJob> job);
    std::shared_ptr<ThreadJob> TypeJob(std::uint32_t type) const;
    // The type's job, which the slot no longer has.
    std::shared_ptr<ThreadJob> TakeTypeJob(std::uint32_t type);

    // Queues a copy without data and errors, after any of equal priority, and counts it pending;
    // false (nothing queued or counted) when its job is aborted.
    bool Push(const DownloadItem& item);
    // Takes the next item out (see above); false when no type has one to give.
    bool TakeNext(DownloadItem& item);
    // Takes every queued item of the type out; they are still pending.
    std::vector<DownloadItem> TakeQueued(std::uint32_t type);
    // Takes every queued item of every type out; they are still pending.
    std::vector<DownloadItem> TakeAllQueued();
    // Some type whose job is not aborted has items queued.
    bool HasWork() const;

    void ReleaseWork(std::size_t counts = 1);
    void WaitForWork();
    // Takes one work count if there is one, without waiting.
    bool TryTakeWork();

    // Counts the item out; true when that drained its type.
    bool Retire(const DownloadItem& item);
    // Counts the item out when others of its type are still pending; false (nothing done) when
    // it is the last one, whose retire would drain the type.
    bool RetireUnlessLast(const DownloadItem& item);
    void WaitDrained(std::uint32_t type);
    // The limit is real time: the caller's bound.
    bool WaitDrainedFor(std::uint32_t type, std::chrono::milliseconds limit);
    // Waits until the type is drained or `stopping` is set.
    void WaitDrainedOrStopping(std::uint32_t type, const std::atomic<bool>& stopping);
    // Wakes the drained waits to look again (the threads are stopping).
    void WakeDrainedWaits();

    PendingSpace PendingSpaceOf(std::uint32_t type) const;
    int GetPending(std::uint32_t type) const;
    std::size_t GetQueuedCount(std::uint32_t type) const;

private:
    struct Slot {
        mutable std::mutex lock;  // the queued items and the job
        std::multimap<float, DownloadItem> items;
        std::shared_ptr<ThreadJob> typeJob;

        mutable std::mutex countLock;  // pending, drained and the pending space change together
        std::condition_variable drainedChanged;
        int pending = 0;
        bool drained = true;
        PendingSpace pendingSpace;
    };

    Slot& SlotOf(std::uint32_t type);
    const Slot& SlotOf(std::uint32_t type) const;
    void AddPending(Slot& slot, const DownloadItem& item);

    std::array<Slot, kTypeCount> slots_;
    VelSemaphore work_{"Download queue work", 0};
};

}  // namespace Vel::ContentDownload
