/*
 * Keeps one slot per queue type, each holding its queued items ordered by priority, its type job,
 * a pending count and the archive room its pending items will take. Push counts an item in and
 * queues a copy, TakeNext gives a thread the best item of the first slot whose job is not aborted,
 * TakeQueued and TakeAllQueued empty slots for a drain, and Retire counts an item out, waking
 * drained waiters at zero. Each slot has two locks: `lock` guards the items and the job,
 * `countLock` guards the count, the room and the drained flag, and Push takes `countLock` under
 * `lock`. The work semaphore is separate from the items and is only released and waited on here.
 */
#include "delivery/content/DownloadWorkQueue.h"

#include <algorithm>
#include <cmath>

#include "delivery/archive/Zip.h"
#include "delivery/content/ContentFolder.h"
#include "foundation/core/FatalError.h"
#include "foundation/data/PakNames.h"

namespace Vel::ContentDownload {

namespace {

// The room writing the item's file takes: its entry and directory record in the archive, and
// the copy of that record in the crash marker that holds the directory until the next flush.
std::uint64_t SpaceOf(const DownloadItem& item) {
    // Without a descriptor the item takes no room, so Add and Remove both skip it and the totals
    // stay balanced.
    if (!item.descriptor) return 0;
    const std::uint64_t nameLength = item.descriptor->first.size();
    // The name length is counted once inside ArchiveEntrySpace and once more, with a central
    // header, for the marker's copy of the record.
    return ArchiveEntrySpace(nameLength, item.descriptor->second.storedSize) + kZipCentralHeaderSize + nameLength;
}

}  // namespace

void PendingSpace::Add(const DownloadItem& item) {
    const std::uint64_t space = SpaceOf(item);
    if (space == 0) return;
    // Items whose archive is already known are tallied by archive path; the others by the pak
    // group of their file name.
    total += space;
    if (!item.archivePath.empty())
        byArchive[item.archivePath] += space;
    else
        byGroup[PakGroupOf(item.descriptor->first)] += space;
}

void PendingSpace::Remove(const DownloadItem& item) {
    const std::uint64_t space = SpaceOf(item);
    if (space == 0) return;
    // Clamped so that a Remove without its Add stops at 0 instead of wrapping round.
    total -= std::min(total, space);
    auto& where = item.archivePath.empty() ? byGroup : byArchive;
    const auto it = where.find(item.archivePath.empty() ? PakGroupOf(item.descriptor->first) : item.archivePath);
    if (it == where.end()) return;
    it->second -= std::min(it->second, space);
    // Keys that reach zero are erased, so the maps hold only archives and groups with room still
    // due.
    if (it->second == 0) where.erase(it);
}

DownloadWorkQueue::Slot& DownloadWorkQueue::SlotOf(std::uint32_t type) {
    // A type beyond the slots throws instead of indexing past slots_.
    if (type >= kTypeCount) throw Exception();
    return slots_[type];
}

const DownloadWorkQueue::Slot& DownloadWorkQueue::SlotOf(std::uint32_t type) const {
    if (type >= kTypeCount) throw Exception();
    return slots_[type];
}

void DownloadWorkQueue::SetTypeJob(std::uint32_t type, std::shared_ptr<ThreadJob> job) {
    Slot& slot = SlotOf(type);
    std::lock_guard lock(slot.lock);
    slot.typeJob = std::move(job);
}

std::shared_ptr<ThreadJob> DownloadWorkQueue::TypeJob(std::uint32_t type) const {
    const Slot& slot = SlotOf(type);
    std::lock_guard lock(slot.lock);
    return slot.typeJob;
}

std::shared_ptr<ThreadJob> DownloadWorkQueue::TakeTypeJob(std::uint32_t type) {
    Slot& slot = SlotOf(type);
    std::shared_ptr<ThreadJob> job;
    std::lock_guard lock(slot.lock);
    // The slot is left with no job; the caller takes over the reference.
    job.swap(slot.typeJob);
    return job;
}

void DownloadWorkQueue::AddPending(Slot& slot, const DownloadItem& item) {
    std::lock_guard lock(slot.countLock);
    ++slot.pending;
    slot.pendingSpace.Add(item);
    // Any new pending item clears the flag, so WaitDrained blocks again until the type empties.
    slot.drained = false;
}

bool DownloadWorkQueue::Push(const DownloadItem& item) {
    // Checked before the copy is made, so an aborted job's item costs nothing.
    if (item.job && item.job->IsAborted()) return false;
    Slot& slot = SlotOf(item.type);
    float priority = item.priority ? item.priority() : 0.0f;
    // A NaN key would break the multimap's ordering, so a non-finite priority counts as 0.
    if (!std::isfinite(priority)) priority = 0.0f;

    // The queued copy carries no body, error or lost marker.
    DownloadItem copy = item;
    copy.data.reset();
    copy.error.reset();
    copy.lostTo = nullptr;
    std::lock_guard lock(slot.lock);
    // Checked again here: a drain that ran since would never see this item.
    if (item.job && item.job->IsAborted()) return false;
    // Counted under the items lock, so a drain that takes the items also sees their count.
    AddPending(slot, item);
    // Equal keys keep their queuing order: a multimap inserts after its equal range.
    slot.items.emplace(-priority, std::move(copy));
    return true;
}

bool DownloadWorkQueue::TakeNext(DownloadItem& item) {
    for (Slot& slot : slots_) {
        std::lock_guard lock(slot.lock);
        // An aborted job's items stay queued until a drain takes them; slots are tried in type
        // order, so a lower type is always served first.
        if ((slot.typeJob && slot.typeJob->IsAborted()) || slot.items.empty()) continue;
        auto first = slot.items.begin();
        item = std::move(first->second);
        slot.items.erase(first);
        return true;
    }
    return false;
}

std::vector<DownloadItem> DownloadWorkQueue::TakeQueued(std::uint32_t type) {
    Slot& slot = SlotOf(type);
    std::multimap<float, DownloadItem> taken;
    {
        std::lock_guard lock(slot.lock);
        // Swapped under the lock and moved out after it; the pending count is untouched, as each
        // taken item must still be retired.
        taken.swap(slot.items);
    }
    std::vector<DownloadItem> items;
    items.reserve(taken.size());
    for (auto& [key, item] : taken) items.push_back(std::move(item));
    return items;
}

std::vector<DownloadItem> DownloadWorkQueue::TakeAllQueued() {
    std::vector<DownloadItem> items;
    for (std::uint32_t type = 0; type < kTypeCount; ++type) {
        auto taken = TakeQueued(type);
        for (auto& item : taken) items.push_back(std::move(item));
    }
    return items;
}

bool DownloadWorkQueue::HasWork() const {
    for (const Slot& slot : slots_) {
        std::lock_guard lock(slot.lock);
        if (!slot.items.empty() && !(slot.typeJob && slot.typeJob->IsAborted())) return true;
    }
    return false;
}

void DownloadWorkQueue::ReleaseWork(std::size_t counts) {
    for (std::size_t i = 0; i < counts; ++i) work_.Release();
}

void DownloadWorkQueue::WaitForWork() { work_.Wait(); }

// A zero timeout: takes a work count only if one is there, without blocking.
bool DownloadWorkQueue::TryTakeWork() { return work_.TimedWait(0); }

bool DownloadWorkQueue::Retire(const DownloadItem& item) {
    Slot& slot = SlotOf(item.type);
    std::lock_guard lock(slot.countLock);
    // A count below zero means an item was retired twice or never counted.
    if (--slot.pending < 0) FatalError(std::to_string(slot.pending));
    slot.pendingSpace.Remove(item);
    // True only for the retire that brings the count to 0.
    if (slot.pending != 0) return false;
    slot.drained = true;
    slot.drainedChanged.notify_all();
    return true;
}

bool DownloadWorkQueue::RetireUnlessLast(const DownloadItem& item) {
    Slot& slot = SlotOf(item.type);
    std::lock_guard lock(slot.countLock);
    // The last item is refused and left counted, so its caller must go through Retire, which sets
    // drained and wakes the waiters; with pending at 1 this returns false.
    if (slot.pending <= 1) return false;
    --slot.pending;
    slot.pendingSpace.Remove(item);
    return true;
}

void DownloadWorkQueue::WaitDrained(std::uint32_t type) {
    Slot& slot = SlotOf(type);
    std::unique_lock lock(slot.countLock);
    slot.drainedChanged.wait(lock, [&] { return slot.drained; });
}

bool DownloadWorkQueue::WaitDrainedFor(std::uint32_t type, std::chrono::milliseconds limit) {
    Slot& slot = SlotOf(type);
    std::unique_lock lock(slot.countLock);
    return slot.drainedChanged.wait_for(lock, limit, [&] { return slot.drained; });
}

void DownloadWorkQueue::WaitDrainedOrStopping(std::uint32_t type, const std::atomic<bool>& stopping) {
    Slot& slot = SlotOf(type);
    std::unique_lock lock(slot.countLock);
    // Also returns when stopping; WakeDrainedWaits notifies under countLock, so a waiter cannot
    // miss it between checking and waiting.
    slot.drainedChanged.wait(lock, [&] { return slot.drained || stopping.load(); });
}

void DownloadWorkQueue::WakeDrainedWaits() {
    for (Slot& slot : slots_) {
        std::lock_guard lock(slot.countLock);
        slot.drainedChanged.notify_all();
    }
}

PendingSpace DownloadWorkQueue::PendingSpaceOf(std::uint32_t type) const {
    const Slot& slot = SlotOf(type);
    std::lock_guard lock(slot.countLock);
    return slot.pendingSpace;
}

int DownloadWorkQueue::GetPending(std::uint32_t type) const {
    const Slot& slot = SlotOf(type);
    std::lock_guard lock(slot.countLock);
    return slot.pending;
}

std::size_t DownloadWorkQueue::GetQueuedCount(std::uint32_t type) const {
    const Slot& slot = SlotOf(type);
    std::lock_guard lock(slot.lock);
    return slot.items.size();
}

}  // namespace Vel::ContentDownload
