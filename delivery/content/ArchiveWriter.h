#pragma once
// The writer of the download queue: the write list the download threads hand their files to,
// and the flush cycles that write them into the ".pak" archives it holds open.
//
// Contract:
// - The write list holds at most kWriteListLimit items and, with the file being written, at
//   most the byte budget of stored bytes (a single larger file passes when nothing else is
//   held; one that fills the budget exactly passes). HandToWriter waits for room, looking
//   again at each change and every full-list poll on the queue's clock; an aborted item passes.
// - Hand-offs: a download thread wakes the writer while it waits between cycles or for a first
//   item; within a cycle only once a batch has gathered (kWriterBatchItems items, half the byte
//   budget, a failure, or a thread waiting for room); otherwise the writer takes the list after
//   kWriterBatchWait of real time (a gathering delay no limit depends on, so not on the queue's
//   clock). So a file costs the writer no wake-up of its own.
// - A cycle takes the list again and again, writing each into the held archives, until its
//   bytes reach the cycle budget, its time limit passes, the list stays empty for the idle
//   limit (both on the queue's clock), a failure arrives, a CycleWaiter waits or the queue
//   stops; then it flushes every archive it changed. A written item's bytes go at once.
// - A new file goes to the archive the cycle's ArchiveRooms chooses: the group's archives are
//   listed once a cycle, each looked at on disk at most once per list taken (another launcher
//   may fill or take one between lists), what the writer wrote counted as it goes; the
//   archives' folder is walked to (and made) once a cycle.
// - Archive failures never leave a cycle: each fails its item (WriteFailure) or, a directory
//   that did not fit on the volume, leaves its archive unflushed with its items for the
//   question (ResolveUnflushed settles them). An archive another process holds counts as full
//   for the rest of the cycle. An item its download thread lost (lostTo) fails with that
//   failure as a WriteFailure. Anything else thrown in a cycle is a fatal error.
// - Locks: the archive lock (held archives, unflushed ones) for a cycle's writing and
//   flushing, for settling and reckoning the unflushed ones and for retiring a cycle's items;
//   under it only the write lock, the work queue's count locks and the accounting's, briefly. The write lock
//   guards the list, the held bytes, the write signal and the room waits. Neither is held while
//   a callback runs.
// - Between cycles the archives stay open while more items wait. They go when the list is empty
//   after a cycle, before the last item of a type retires, before a question (all but the
//   unflushed ones), when the thread ends, and on ReleaseArchives (ZipManager's holders), which
//   ends a running cycle early.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "delivery/archive/ZipManager.h"
#include "delivery/content/ArchiveRooms.h"
#include "delivery/content/DoneAccounting.h"
#include "delivery/content/DownloadItem.h"
#include "delivery/content/DownloadWorkQueue.h"
#include "foundation/time/Clock.h"

namespace Vel::ContentDownload {

inline constexpr std::size_t kWriteListLimit = 100;
// Within a cycle the writer gathers a batch (this many items, or half the byte budget) before a
// download thread wakes it, and waits at most this long for one once an item is there.
inline constexpr std::size_t kWriterBatchItems = 32;
inline constexpr std::chrono::milliseconds kWriterBatchWait{5};

struct ArchiveWriterOptions {
    std::uint64_t writeByteBudget = 0;
    std::uint64_t cycleByteBudget = 0;
    std::chrono::milliseconds fullListPoll{0};
    std::chrono::milliseconds cycleTimeLimit{0};
    std::chrono::milliseconds cycleIdleLimit{0};
    // The dynamic content folder new files go to.
    std::function<std::string()> contentFolder;
};

// A file the writer took but could not write.
struct WriteFailure {
    DownloadItem item;
    std::exception_ptr error;
    // Counted as done when fetched; taken back when the item is queued again.
    std::uint64_t fetchedBytes = 0;
};

// One cycle's items on their way through the writer. The taken items keep the archive path
// they were queued with; the others name the archive their entry went to, or was to go to.
struct WriteCycle {
    std::vector<DownloadItem> taken;  // every item, retired at the end
    std::vector<DownloadItem> written;
    // Written into an archive whose directory did not fit on the volume: in the file, not yet
    // in the archive (the writer keeps the archive) until the answer to the question.
    std::vector<DownloadItem> unflushed;
    std::vector<DownloadItem> networkFailed;
    std::vector<WriteFailure> writeFailed;
    ArchiveRooms rooms;                 // the groups' archives and their room, as the writer sees them
    std::set<std::string> busy;         // archives another process holds: full for this cycle
    std::set<std::string> madeFolders;  // the archives' folders, made or opened once a cycle
};

// The folder of an archive's path, with its slash ("./" for a bare name).
std::string ArchiveFolderOf(const std::string& path);

class ArchiveWriter : public ArchiveHolder {
public:
    // Everything given outlives the writer.
    ArchiveWriter(ArchiveWriterOptions options, const IClock& clock, DownloadWorkQueue& work, DoneAccounting& done,
                  const std::atomic<bool>& stopping);
    ArchiveWriter(const ArchiveWriter&) = delete;
    ArchiveWriter& operator=(const ArchiveWriter&) = delete;

    // Moves the item into the write list once there is room; false (the item left as it was,
    // for the caller to retire) when the queue is stopping.
    bool HandToWriter(DownloadItem& item);
    // The write thread waits for the write signal (or the stop).
    void WaitForWrites();
    // Wakes every wait of the writer and of the threads handing to it (the queue stops).
    void WakeForStop();
    // Takes the items left in the write list (the threads are gone); they are still pending.
    std::vector<DownloadItem> TakeLeftItems();

    // One cycle's writing and flushing; then its written items count as written, and the
    // archives are let go when nothing waits for the writer.
    void RunCycle(WriteCycle& cycle);
    // Before a network failure's question: the fetched files of the write list (the failed ones
    // stay there) are written and flushed like a cycle's, at once; then they count as written.
    // The cycle is settled like any other (DropCycleBytes, RetireCycle).
    void WriteFetched(WriteCycle& cycle);
    // The cycle's items let go of their bytes (the failures kept theirs until decided).
    void DropCycleBytes(WriteCycle& cycle);
    // Retires every item of the cycle; the last of a type lets the archives go first. The
    // number of types that drained.
    int RetireCycle(const WriteCycle& cycle);

    // Lets the held archives go; with the unflushed ones too (whose destructors try their
    // flush once more and otherwise leave them to the next opening).
    void LetGo(bool withUnflushed);
    void ReleaseArchives() override;

    // The room the content type still needs on the content folder's volume beyond what is free
    // now: the directories of the archives the cycle left unflushed, and everything of the type
    // not yet written (the cycle's failed items among it) with the crash markers of the archives
    // it goes to; in whole blocks of the volume.
    std::uint64_t RoomStillNeeded(const WriteCycle& cycle);
    // After the question: the unflushed archives' directories are written (keep) or the archives
    // put back as their last good flush left them (or when the write fails again); an item whose
    // entry is in its archive then joins the written ones (returned too), the others of type 1 go
    // to refetch and those of type 0 complete with false. While stopping, the archives are only
    // let go (the next opening puts them back).
    std::vector<DownloadItem> ResolveUnflushed(WriteCycle& cycle, bool keep, std::vector<WriteFailure>& refetch);

    // Counts its owner among those waiting for the current cycle while it lives: the cycle ends
    // as soon as it can.
    class CycleWaiter {
    public:
        explicit CycleWaiter(ArchiveWriter& writer);
        ~CycleWaiter();
        CycleWaiter(const CycleWaiter&) = delete;
        CycleWaiter& operator=(const CycleWaiter&) = delete;

    private:
        ArchiveWriter& writer_;
    };

    std::size_t GetHeldArchiveCount();
    std::uint64_t GetHeldWriteBytes() const;
    std::size_t GetWriteListCount() const;
    int GetRoomWaitingCount() const;

private:
    bool IsStopping() const noexcept { return stopping_.load(); }
    // Takes the write list, waiting up to the idle limit for an item and then up to
    // kWriterBatchWait for a batch; empty when none came.
    std::vector<DownloadItem> TakeWriteList(MonoTime cycleEnd);
    // The write list is worth waking the writer for: a batch's items, half the byte budget, a
    // failure, or a thread waiting for room. Write lock held.
    bool BatchReadyLocked() const;
    // Takes the list into the cycle and writes it; its bytes. Archive lock held.
    std::uint64_t WriteList(WriteCycle& cycle, std::vector<DownloadItem>& list);
    // Writes the cycle's items from index `from` on into the held archives.
    void WriteItems(WriteCycle& cycle, std::size_t from);
    void FlushHeldArchives(WriteCycle& cycle);
    void LetGoLocked(bool withUnflushed);

    const ArchiveWriterOptions options_;
    const IClock& clock_;
    DownloadWorkQueue& work_;
    DoneAccounting& done_;
    const std::atomic<bool>& stopping_;

    mutable std::mutex writeLock_;
    std::condition_variable writeChanged_;  // the write signal, room in the list, stop
    std::vector<DownloadItem> writeList_;
    std::uint64_t heldWriteBytes_ = 0;  // the list, the one being written, failures kept
    bool writeSignal_ = false;
    int roomWaiting_ = 0;  // threads waiting for room in the write list
    // What the writer waits for: the download threads wake it only when that has come.
    enum class WriterWait { kNone, kForSignal, kForItem, kForBatch };
    WriterWait writerWait_ = WriterWait::kNone;
    bool failureListed_ = false;        // a failed item is in the write list
    std::atomic<int> cycleWaiters_{0};  // drains and releases waiting for the cycle

    // The writer's open archives, by path; held for a whole cycle's writing and flushing.
    std::mutex heldLock_;
    std::map<std::string, std::shared_ptr<Zip>> held_;
    // Archives whose directory did not fit, kept with the changes of the failed cycle until the
    // answer to its question.
    std::map<std::string, std::shared_ptr<Zip>> unflushed_;
};

}  // namespace Vel::ContentDownload
