#pragma once
// The done count of each type's job while its files travel from the fetch to the archives: the
// bytes counted as done for files fetched and not yet written (unwritten), those taken back
// while a write failure's question waits (taken back), the fetches running, and the hold.
//
// Contract:
// - Per type, under its own lock (a progress's own lock is taken under it; nothing else), never
//   held while waiting (the condition waits release it) nor while a callback runs.
// - Only files of the type's job (SetJob) are accounted here; SetJob starts from nothing.
// - While a type is held no fetch of it begins: BeginFetch waits, without limit, until the hold
//   ends or the item is to be dropped (its job aborted, the queue stopping). Running fetches see
//   IsHeld at their abort poll; one that ends while held takes back its own bytes.
// - HoldForQuestion waits for the running fetches to end, up to kHoldSettleLimit on the queue's
//   clock; then the job's done count is what the archives hold. EndHold(retry) counts the files
//   still on their way to the writer as done again, less those queued again (failed).
// - CountWritten: the files are in the archives; they no longer count as unwritten.
// - Wake ends the waits of a type to look again (an abort, a stop). Any thread may call.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "delivery/content/DownloadItem.h"
#include "foundation/time/Clock.h"

namespace Vel::ContentDownload {

// A fetch of a held type ends within the HTTP client's abort poll; beyond this the question
// is asked anyway (a fetch ending later takes its bytes back itself).
inline constexpr std::chrono::seconds kHoldSettleLimit{10};

class DoneAccounting {
public:
    // `stopping` ends every wait here; both outlive this object.
    DoneAccounting(const IClock& clock, const std::atomic<bool>& stopping) : clock_(clock), stopping_(stopping) {}
    DoneAccounting(const DoneAccounting&) = delete;
    DoneAccounting& operator=(const DoneAccounting&) = delete;

    // The type's job, whose progress is accounted from here on.
    void SetJob(std::uint32_t type, const std::shared_ptr<ThreadJob>& job);
    // The job accounted for the type (null: none); compared, never called.
    const ThreadJob* JobOf(std::uint32_t type) const;
    bool IsHeld(std::uint32_t type) const;

    // Waits while the item's type is held; false (nothing counted) once the item is to be
    // dropped. True: the fetch is counted as running until EndFetch.
    bool BeginFetch(const DownloadItem& item);
    // The fetch has ended; a file fetched counts to the bytes not yet in the archives (taken
    // back at once while the type is held).
    void EndFetch(const DownloadItem& item);
    // A write failure's question is about to be asked: no fetch of the type starts or goes on,
    // and the job's done count is taken back to what is in the archives.
    void HoldForQuestion(std::uint32_t type);
    // The answer is in: fetching goes on. On a retry the bytes of the files still held for the
    // writer count as done again, less those of `failed` (queued again without their bytes).
    void EndHold(std::uint32_t type, bool retry, const std::vector<DownloadItem>& failed);
    // The written items' bytes are in the archives now.
    void CountWritten(const std::vector<DownloadItem>& written);
    void Wake(std::uint32_t type);
    void WakeAll();

private:
    struct Account {
        mutable std::mutex lock;
        std::condition_variable holdChanged;  // the hold ended, a fetch ended, an abort, a stop
        const ThreadJob* job = nullptr;
        std::shared_ptr<DownloadProgress> progress;
        std::uint64_t unwritten = 0;
        std::uint64_t takenBack = 0;
        int fetching = 0;
        std::atomic<bool> held{false};
    };
    Account& Of(std::uint32_t type);
    const Account& Of(std::uint32_t type) const;

    const IClock& clock_;
    const std::atomic<bool>& stopping_;
    std::array<Account, kTypeCount> accounts_;
};

}  // namespace Vel::ContentDownload
