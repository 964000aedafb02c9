/*
 * Keeps each queue type's job done count in step with what the archives hold while fetched files
 * wait for the writer. Fetches bracket themselves with BeginFetch and EndFetch, so the running
 * count and the bytes fetched but not yet written (unwritten) stay known. HoldForQuestion blocks
 * new fetches, waits for the running ones, and moves every unwritten byte into takenBack,
 * subtracting it from progress. EndHold restores or drops takenBack, and CountWritten removes
 * bytes as files reach the archives. Each type's state sits under its own Account lock, and
 * holdChanged is notified on every change a waiter depends on.
 */
#include "delivery/content/DoneAccounting.h"
#include "delivery/net/HttpClient.h"

#include <algorithm>

#include "foundation/threads/ClockWait.h"

namespace Vel::ContentDownload {

// Throws for a type at or beyond kTypeCount, so every public method rejects an unknown type before
// taking any lock.
DoneAccounting::Account& DoneAccounting::Of(std::uint32_t type) {
    if (type >= kTypeCount) throw Exception();
    return accounts_[type];
}

const DoneAccounting::Account& DoneAccounting::Of(std::uint32_t type) const {
    if (type >= kTypeCount) throw Exception();
    return accounts_[type];
}

void DoneAccounting::SetJob(std::uint32_t type, const std::shared_ptr<ThreadJob>& job) {
    Account& account = Of(type);
    std::lock_guard lock(account.lock);
    // Only the raw pointer is kept, to compare against item jobs; the counts restart at zero so no
    // earlier job's bytes carry over.
    account.job = job.get();
    account.progress = job ? job->GetProgress() : nullptr;
    account.unwritten = 0;
    account.takenBack = 0;
}

const ThreadJob* DoneAccounting::JobOf(std::uint32_t type) const {
    const Account& account = Of(type);
    std::lock_guard lock(account.lock);
    return account.job;
}

bool DoneAccounting::IsHeld(std::uint32_t type) const { return Of(type).held.load(); }

bool DoneAccounting::BeginFetch(const DownloadItem& item) {
    Account& account = Of(item.type);
    const auto dropped = [&] { return stopping_.load() || (item.job && item.job->IsAborted()); };
    std::unique_lock lock(account.lock);
    // The predicate is rechecked on every wake, so Wake and WakeAll after an abort or stop release
    // this wait even while the hold lasts.
    account.holdChanged.wait(lock, [&] { return !account.held.load() || dropped(); });
    if (dropped()) return false;
    ++account.fetching;
    return true;
}

void DoneAccounting::EndFetch(const DownloadItem& item) {
    Account& account = Of(item.type);
    const std::uint64_t fetched = item.data && !item.error ? item.data->GetSize() : 0;
    {
        std::lock_guard lock(account.lock);
        --account.fetching;
        // Only the account's own job counts: a 500-byte fetch ending while held lowers progress by
        // 500 and raises takenBack to 500.
        if (fetched > 0 && item.job && item.job.get() == account.job) {
            if (account.held.load()) {
                // Counted as it arrived; not in the archives while the question waits.
                account.progress->SubtractDone(fetched);
                account.takenBack += fetched;
            } else {
                account.unwritten += fetched;
            }
        }
    }
    // Notified after the lock is released; this wakes HoldForQuestion waiting for fetching to
    // reach zero.
    account.holdChanged.notify_all();
}

void DoneAccounting::HoldForQuestion(std::uint32_t type) {
    Account& account = Of(type);
    std::unique_lock lock(account.lock);
    account.held.store(true);
    WakeHttpTransfers();  // the running fetches see the hold now, not at their next byte
    // The fetches running see the hold at their next abort poll and take back what they counted.
    WaitUntilOn(account.holdChanged, lock, clock_, clock_.Now() + kHoldSettleLimit,
                [&] { return account.fetching == 0 || stopping_.load(); });
    if (account.progress && account.unwritten > 0) account.progress->SubtractDone(account.unwritten);
    // For example, unwritten 300 and takenBack 500 become takenBack 800 and unwritten 0.
    account.takenBack += account.unwritten;
    account.unwritten = 0;
}

void DoneAccounting::EndHold(std::uint32_t type, bool retry, const std::vector<DownloadItem>& failed) {
    Account& account = Of(type);
    {
        std::lock_guard lock(account.lock);
        if (retry) {
            // The failed files are fetched anew; the others still wait for the writer.
            std::uint64_t refetched = 0;
            for (const auto& item : failed)
                if (item.job && item.job.get() == account.job) refetched += StoredSizeOf(item);
            // With takenBack 800 and refetched 300, back is 500, restored as done and unwritten
            // again; min keeps the subtraction from wrapping.
            const std::uint64_t back = account.takenBack - std::min(account.takenBack, refetched);
            // Counted when they arrived: given back, they are no new bytes for the rate.
            if (account.progress && back > 0) account.progress->RestoreDone(back);
            account.unwritten += back;
        }
        // Without a retry, takenBack is dropped, so the done count stays at what the archives
        // hold.
        account.takenBack = 0;
        account.held.store(false);
    }
    account.holdChanged.notify_all();
}

void DoneAccounting::CountWritten(const std::vector<DownloadItem>& written) {
    for (const auto& item : written) {
        Account& account = Of(item.type);
        std::lock_guard lock(account.lock);
        // The min clamps unwritten at zero when a written file's size exceeds what is still
        // counted.
        if (item.job && item.job.get() == account.job)
            account.unwritten -= std::min(account.unwritten, StoredSizeOf(item));
    }
}

void DoneAccounting::Wake(std::uint32_t type) {
    Account& account = Of(type);
    std::lock_guard lock(account.lock);
    account.holdChanged.notify_all();
}

void DoneAccounting::WakeAll() {
    for (std::uint32_t type = 0; type < kTypeCount; ++type) Wake(type);
}

}  // namespace Vel::ContentDownload
