#pragma once
// The download queue of the planet content and its threads: a priority queue with one slot per
// queue type, a pool of download threads that rebuild a file from an archive copy or fetch it
// from the current content server, and one write thread that writes the results into the
// ".pak" archives in flush cycles, reports completions and runs the error policy (retry while some
// thread makes progress, next server once every thread is stuck, then the type's job decides).
// Its parts: the work queue (DownloadWorkQueue.h), the writer (ArchiveWriter.h), the network
// failure policy (FailurePolicy.h) and the done accounting of the type jobs (DoneAccounting.h).
//
// Contract:
// - Every item queued is counted in its slot's pending count until it leaves through the one
//   retire path: written, failed (completion false, or handed to the type's job), dropped
//   (its job aborted, the type drained). WaitDrained always returns once the items are gone.
// - An item that a download thread loses to anything but a network failure is a failed item:
//   a content file goes to the writer, which hands that failure to the type's job as it does a
//   write failure (a retry queues the file again); an urgent one completes with false. No job
//   is left to finish with a file neither written nor failed.
// - No lock of a part is held while another part's is taken (except the work queue's count
//   locks and the accounting's locks under the writer's archive lock, briefly, and a progress's
//   own lock under the accounting's), nor while a fetch, an archive or a job callback runs, nor
//   while waiting.
// - The drain (a type job's abort handler, or AbortQueue) drops the queued items and then
//   waits, without a lock, until the items in flight are gone; on the write thread itself it
//   does not wait (the writer is what it would wait for).
// - The writer asks the type job (ThreadJob::Fail, whose error handler is the user's retry
//   question) on its own thread; that question must give up when the job is aborted (the
//   worker runner's does). A "no" aborts the type's job without waiting for the job's thread.
//   Before it asks, it lets every archive go but those whose directory did not fit. Before it
//   asks about a network failure it writes and flushes the files fetched by then, which leave
//   (complete) at once: while the question waits the done count is what the archives hold,
//   and a close meanwhile loses none of them.
// - Memory: the fetched bodies come from the body buffer pool (two per download thread kept
//   at most) and go back there once written; when a type drains, onDrained runs (by default
//   malloc_trim), without a lock. Queued items hold no file bytes.
// - A file's stored size counts to its job's total once, at the producer's Enqueue; queuing it
//   again after a failure does not add it again. The bytes of a failed fetch are taken back by
//   the fetch; those of a file fetched but not written when its write failure's question is
//   asked. While that question waits, type 1 is held: no fetch of it starts, those running stop
//   at their next abort poll and are made again after the answer.
// - Write failures: a full volume becomes a ContentDiskFullException naming the folder and the
//   room still needed beyond what is free; a damaged archive its Zip::CorruptException; either
//   goes to the type-1 job (type-0 items complete with false). Archives are opened writable
//   without recovery: the job's worker repairs a damaged one with every entry checked. Files
//   whose archive's directory did not fit wait in the archive's file for the answer: after a
//   retry they count as written (not fetched again); after Cancel the archive is put back as
//   its last good flush left it. Either way it is whole again before the cycle's items leave.
// - The stop event ends every wait of the threads (semaphore, full write list, error wait,
//   hold) and aborts their transfers; StopDownloadThreads aborts the type jobs (without waiting
//   for their threads, so that a pending retry question gives up), joins every thread within
//   the join limit and retires whatever is left.
// - Time: every limit and poll of the threads reads the queue's clock (options.clock).
// - Start/Stop are for the owner (the content download's initialisation and shutdown); every
//   other member may be called from any thread. The write-failure policy runs on the write
//   thread. Debug builds check both (SequenceChecker.h).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "delivery/archive/ZipManager.h"
#include "delivery/content/ArchiveWriter.h"
#include "delivery/content/DoneAccounting.h"
#include "delivery/content/DownloadItem.h"
#include "delivery/content/DownloadWorkQueue.h"
#include "delivery/content/FailurePolicy.h"
#include "delivery/descriptors/FileDescriptors.h"
#include "delivery/jobs/ThreadJob.h"
#include "delivery/net/DownloadManager.h"
#include "foundation/core/Exception.h"
#include "foundation/data/MemoryStream.h"
#include "foundation/threads/SequenceChecker.h"
#include "foundation/time/Clock.h"

class VelThread;

namespace Vel::ContentDownload {

inline constexpr int kMinDownloadThreads = 1;
inline constexpr int kMaxDownloadThreads = 32;
// Stored bytes waiting for the writer at most; and what one flush cycle writes at most.
inline constexpr std::uint64_t kDefaultWriteByteBudget = 24ull * 1024 * 1024;
inline constexpr std::uint64_t kDefaultCycleByteBudget = 64ull * 1024 * 1024;
inline constexpr unsigned kMaxConnectionsPerServer = 12;
inline constexpr std::chrono::milliseconds kDefaultCycleTimeLimit{1000};
inline constexpr std::chrono::milliseconds kDefaultCycleIdleLimit{30};

// Frees the kept download bodies and gives the allocator's free memory back to the system
// (ReturnFreeMemoryToSystem).
void ReleaseFreeMemory();
// At most this many malloc arenas (glibc makes up to eight per core, one per thread that
// meets contention, and each keeps the freed bodies of its threads): enough that the default
// twelve download threads, the writer and the GUI thread do not queue on each other's arena
// lock; what the arenas keep goes back to the system when a type drains (ReleaseFreeMemory).
inline constexpr int kMaxAllocatorArenas = 16;
// Bounds the allocator's arenas; call at process start, before any thread. False where the C
// library has no such setting.
bool LimitAllocatorArenas(int arenas = kMaxAllocatorArenas);

struct DownloadQueueOptions {
    DownloadManager* manager = nullptr;  // null: the process-wide manager
    // The dynamic content folder new files go to; empty: GetDynamicContentFolder() when needed.
    std::string contentFolder;
    // 0: the setting Connection\DownloadThreadCount; clamped to 1..32 either way.
    int threadCount = 0;
    std::uint64_t writeByteBudget = kDefaultWriteByteBudget;
    std::uint64_t cycleByteBudget = kDefaultCycleByteBudget;
    // Between two looks at a full write list when nothing wakes the thread sooner.
    std::chrono::milliseconds fullListPoll{100};
    // A flush cycle ends once it has run this long, or once the write list has stayed empty
    // for the idle limit.
    std::chrono::milliseconds cycleTimeLimit{kDefaultCycleTimeLimit};
    std::chrono::milliseconds cycleIdleLimit{kDefaultCycleIdleLimit};
    // The clock of the limits and polls above and of the hold's bound; null: the process's
    // steady clock. It outlives the queue.
    IClock* clock = nullptr;
    // Called, on the thread that retired the last item and without a lock, each time a type's
    // pending count reaches 0. The default hands the allocator's free memory back to the
    // system (glibc's malloc_trim); empty: nothing.
    std::function<void()> onDrained = ReleaseFreeMemory;
};

class DownloadQueue : private IFailureActions {
public:
    explicit DownloadQueue(DownloadQueueOptions options = {});
    // Stops the threads.
    ~DownloadQueue() override;
    DownloadQueue(const DownloadQueue&) = delete;
    DownloadQueue& operator=(const DownloadQueue&) = delete;

    // Starts the download threads and the write thread; a second call does nothing.
    void StartDownloadThreads();
    // Ends and joins every thread (each within the join limit); the queued items are dropped
    // and every slot is drained. The threads may be started again afterwards.
    void StopDownloadThreads();

    // The type's job: its progress is reset and its abort drains the type. An empty job is a
    // fatal error.
    void SetTypeJob(std::uint32_t type, std::shared_ptr<ThreadJob> job);
    // The producer's queuing of a file: its stored size is added to its job's total.
    void Enqueue(const DownloadItem& item);
    // Aborts the type's job (which drains the type), or drains it directly when there is none;
    // returns once the type's items in flight are gone (at once on the write thread).
    void AbortQueue(std::uint32_t type);
    void WaitDrained(std::uint32_t type);
    // The limit is real time whatever the queue's clock: the caller's bound.
    bool WaitDrainedFor(std::uint32_t type, std::chrono::milliseconds limit);

    // For diagnostics and tests.
    std::size_t GetHeldArchiveCount();
    int GetPending(std::uint32_t type) const;
    std::size_t GetQueuedCount(std::uint32_t type) const;
    int GetThreadCount() const;
    int GetActiveCount() const;
    // Threads waiting for work (counted in the active count too).
    int GetIdleCount() const;
    int GetErrorWaitingCount() const;
    std::uint64_t GetHeldWriteBytes() const;
    // Items handed to the writer and not yet taken by it.
    std::size_t GetWriteListCount() const;
    // Download threads holding a fetched item until the write list has room for it.
    int GetRoomWaitingCount() const;

    // The thread count the setting asks for, clamped.
    static int ConfiguredThreadCount();

private:
    // The one retire path: counts the item out, then runs onDrained when that drained its type.
    void Retire(const DownloadItem& item);
    // StopDownloadThreads under the owner's lock; true when retiring the items left drained a type.
    bool StopLocked();
    bool IsStopping() const noexcept { return stopping_.load(); }

    void DownloadThreadMain(int index);
    bool TakeItem(DownloadItem& item);
    void Process(DownloadItem& item);
    bool RebuildLocally(DownloadItem& item);
    // Fetches the item; a fetch that the type's hold stopped sets `held` and leaves no error.
    void Fetch(DownloadItem& item, bool& held);
    // Hands the fetched item to the writer (moved there only once it has room); retired here
    // when the queue is stopping.
    void HandToWriter(DownloadItem& item);
    // An item lost to a failure that is no network failure, inside its handler: a content file
    // goes to the writer as a failed one (lostTo), another completes with false; either leaves.
    void Lose(DownloadItem& item);

    void Drain(std::uint32_t type);
    void AbortType(std::uint32_t type, bool fromWriter);

    void WriteThreadMain();
    void RunCycle();
    // The failure policies, the completions and the retire of a cycle's items.
    void SettleCycle(WriteCycle& cycle);
    void WriteErrorPolicy(WriteCycle& cycle);
    // Hands the error to the type-1 job: true when the job's handler answers "retry".
    bool AskTypeJob(const std::exception_ptr& error);
    void EnqueueItem(const DownloadItem& item, bool countTotal);
    std::string ContentFolder() const;
    DownloadManager& Manager() const;

    // What the failure policy acts on.
    bool HasQueuedWork() const override;
    bool NextServer() override;
    void ResetServers() override;
    void Requeue(const std::vector<DownloadItem>& items) override;
    void WriteFetched() override;
    bool AskContentJob(const std::exception_ptr& error) override;
    void AbortContent() override;

    DownloadQueueOptions options_;
    const IClock& clock_;
    std::atomic<bool> stopping_{false};
    DownloadWorkQueue work_;
    DoneAccounting done_;
    FailurePolicy failures_;
    ArchiveWriter writer_;

    mutable std::mutex threadsLock_;  // the owner's: start and stop
    VEL_SEQUENCE_CHECKER(ownerSequence_);
    VEL_SEQUENCE_CHECKER(writeSequence_);  // the write-failure policy's: the write thread
    std::vector<std::unique_ptr<VelThread>> downloadThreads_;
    std::unique_ptr<VelThread> writeThread_;
    std::atomic<const VelThread*> writeThreadId_{nullptr};
};

// The process-wide queue the content download uses.
DownloadQueue& GetDownloadQueue();
void StartDownloadThreads();
void StopDownloadThreads();
void SetTypeJob(std::uint32_t type, std::shared_ptr<ThreadJob> job);
void Enqueue(const DownloadItem& item);
void AbortQueue(std::uint32_t type);
void WaitDrained(std::uint32_t type);

}  // namespace Vel::ContentDownload
