#include "delivery/content/DownloadQueue.h"

#include <algorithm>
#include <string_view>

#include <malloc.h>

#include "delivery/archive/Zip.h"
#include "delivery/archive/ZipManager.h"
#include "delivery/content/ContentDiskFullException.h"
#include "delivery/content/ContentFolder.h"
#include "delivery/net/BodyBufferPool.h"
#include "delivery/net/HttpClient.h"
#include "foundation/config/RegistrySettings.h"
#include "foundation/config/SettingKey.h"
#include "foundation/config/UserFolders.h"
#include "foundation/core/CaughtException.h"
#include "foundation/core/FatalError.h"
#include "foundation/data/ContentFormat.h"
#include "foundation/data/Crc32.h"
#include "foundation/runtime/FreeMemory.h"
#include "foundation/threads/Thread.h"

namespace Vel::ContentDownload {

namespace {

// Something no item accounts for left the write thread's work: the items it had would be
// neither written nor failed. Ends the process with what it was.
[[noreturn]] void WriterFailed(std::string_view where) noexcept {
    try {
        throw;
    } catch (const std::exception& e) {
        FatalError(std::string(where) + ": " + e.what());
    } catch (...) {
        FatalError(std::string(where) + ": unknown exception");
    }
}

ArchiveWriterOptions WriterOptionsOf(const DownloadQueueOptions& options, std::function<std::string()> folder) {
    ArchiveWriterOptions writer;
    writer.writeByteBudget = options.writeByteBudget;
    writer.cycleByteBudget = options.cycleByteBudget;
    writer.fullListPoll = options.fullListPoll;
    writer.cycleTimeLimit = options.cycleTimeLimit;
    writer.cycleIdleLimit = options.cycleIdleLimit;
    writer.contentFolder = std::move(folder);
    return writer;
}

}  // namespace

DescriptorRef FindDescriptorRef(const std::shared_ptr<const FileDescriptorMap>& map, const std::string& name) {
    if (!map) return nullptr;
    const auto it = map->find(name);
    if (it == map->end()) return nullptr;
    return DescriptorRef(map, &*it);
}

std::uint64_t StoredSizeOf(const DownloadItem& item) {
    return item.descriptor ? item.descriptor->second.storedSize : 0;
}

void Complete(const DownloadItem& item, bool written) noexcept {
    if (!item.completion) return;
    try {
        item.completion(written);
    } catch (...) {
        // The producer's own failure: the item is written or failed all the same.
        LogCaughtException("Download item completion");
    }
}

void ReleaseFreeMemory() {
    // Nothing is being fetched: the kept bodies go too.
    GetBodyBufferPool().Clear();
    ReturnFreeMemoryToSystem();
}

bool LimitAllocatorArenas(int arenas) {
#ifdef __GLIBC__
    return ::mallopt(M_ARENA_MAX, arenas) == 1;
#else
    (void)arenas;
    return false;
#endif
}

DownloadQueue::DownloadQueue(DownloadQueueOptions options)
    : options_(std::move(options)),
      clock_(options_.clock ? *options_.clock : DefaultClock()),
      done_(clock_, stopping_),
      failures_(stopping_),
      writer_(WriterOptionsOf(options_, [this] { return ContentFolder(); }), clock_, work_, done_, stopping_) {}

DownloadQueue::~DownloadQueue() {
    StopDownloadThreads();
    for (std::uint32_t type = 0; type < kTypeCount; ++type) {
        const std::shared_ptr<ThreadJob> job = work_.TakeTypeJob(type);
        if (job) job->SetAbortHandler({});
    }
}

int DownloadQueue::ConfiguredThreadCount() {
    const int configured =
        ReadSettingInt(Settings::DownloadThreadCount.section, Settings::DownloadThreadCount.name,
                       Settings::DownloadThreadCount.defaultValue, Settings::DownloadThreadCount.scope);
    return std::clamp(configured, kMinDownloadThreads, kMaxDownloadThreads);
}

DownloadManager& DownloadQueue::Manager() const { return options_.manager ? *options_.manager : GetDownloadManager(); }

std::string DownloadQueue::ContentFolder() const {
    return options_.contentFolder.empty() ? GetDynamicContentFolder() : options_.contentFolder;
}

// ---- Start and stop -------------------------------------------------------------------------

void DownloadQueue::StartDownloadThreads() {
    VEL_DCHECK_CALLED_ON_VALID_SEQUENCE(ownerSequence_);
    std::lock_guard owner(threadsLock_);
    if (writeThread_) return;
    stopping_.store(false);
    SetMaxConnectionsPerServer(kMaxConnectionsPerServer);
    const int count = std::clamp(options_.threadCount > 0 ? options_.threadCount : ConfiguredThreadCount(),
                                 kMinDownloadThreads, kMaxDownloadThreads);
    // Two bodies per thread: the one it fetches and the one waiting for the writer.
    GetBodyBufferPool().SetLimits(2 * static_cast<std::size_t>(count), BodyBufferPool::kDefaultMaxBytes);
    // Each thread counts as active and idle from here, before it runs: a failure seen before
    // every thread has started must not look like every thread being stuck.
    failures_.AddThreads(count);
    for (int i = 0; i < count; ++i) {
        downloadThreads_.push_back(std::make_unique<VelThread>([this, i] { DownloadThreadMain(i); }, "DownloadThread",
                                                               VelThread::kKindWorker));
    }
    writeThread_ =
        std::make_unique<VelThread>([this] { WriteThreadMain(); }, "Download write thread", VelThread::kKindWorker);
    writeThreadId_.store(writeThread_.get());
    ZipManager::AddHolder(&writer_);
    for (auto& thread : downloadThreads_) thread->Start();
    writeThread_->Start();
}

void DownloadQueue::StopDownloadThreads() {
    VEL_DCHECK_CALLED_ON_VALID_SEQUENCE(ownerSequence_);
    bool drained = false;
    {
        std::lock_guard owner(threadsLock_);
        drained = StopLocked();
    }
    // Outside the owner's lock, once the bytes of the items left are gone.
    if (drained && options_.onDrained) options_.onDrained();
}

bool DownloadQueue::StopLocked() {
    if (!writeThread_) return false;
    stopping_.store(true);
    WakeHttpTransfers();  // the running fetches see the stop at once
    // A writer waiting for the type job's answer gives up once the job is aborted; the drain
    // that the abort runs does not wait while stopping.
    for (std::uint32_t type = 0; type < kTypeCount; ++type) {
        const std::shared_ptr<ThreadJob> job = work_.TypeJob(type);
        if (job && !job->IsAborted()) job->RequestAbort();
    }
    writer_.WakeForStop();
    failures_.WakeAll();
    work_.WakeDrainedWaits();
    done_.WakeAll();
    work_.ReleaseWork(downloadThreads_.size());

    writeThread_->Join();
    for (auto& thread : downloadThreads_) thread->Join();
    writeThreadId_.store(nullptr);
    VEL_DETACH_FROM_SEQUENCE(writeSequence_);  // the next start's write thread is another one
    writeThread_.reset();
    downloadThreads_.clear();
    // The writer let its archives go as it ended.
    ZipManager::RemoveHolder(&writer_);

    // Whatever is left goes now, so that nobody waits for it.
    std::vector<DownloadItem> left = work_.TakeAllQueued();
    for (auto& item : writer_.TakeLeftItems()) left.push_back(std::move(item));
    bool drained = false;
    for (const auto& item : left) drained = work_.Retire(item) || drained;
    while (work_.TryTakeWork()) {
    }
    failures_.Reset();
    stopping_.store(false);
    return drained;
}

// ---- Queue ----------------------------------------------------------------------------------

void DownloadQueue::SetTypeJob(std::uint32_t type, std::shared_ptr<ThreadJob> job) {
    if (!job) FatalError("SetTypeJob without a job");
    work_.SetTypeJob(type, job);
    job->GetProgress()->SetTotal(0);
    job->GetProgress()->SetDone(0);
    done_.SetJob(type, job);
    job->SetAbortHandler([this, type] { Drain(type); });
}

void DownloadQueue::Retire(const DownloadItem& item) {
    // The bodies of a whole run went through the allocator: give its free memory back.
    if (work_.Retire(item) && options_.onDrained) options_.onDrained();
}

void DownloadQueue::Enqueue(const DownloadItem& item) { EnqueueItem(item, true); }

void DownloadQueue::EnqueueItem(const DownloadItem& item, bool countTotal) {
    if (!work_.Push(item)) return;
    // The producer's first queuing counts the file; a requeue of it was counted then.
    if (countTotal && item.job) item.job->GetProgress()->AddTotal(StoredSizeOf(item));
    work_.ReleaseWork();
}

void DownloadQueue::Drain(std::uint32_t type) {
    for (const auto& item : work_.TakeQueued(type)) {
        (void)work_.TryTakeWork();
        Retire(item);
    }
    // Items waiting for the type's hold to end leave once their job is aborted.
    done_.Wake(type);
    // Threads waiting after a failure may hold nothing of this type any more.
    failures_.Pulse();
    // The writer is what the wait would be for.
    if (VelThread::GetCurrent() == writeThreadId_.load()) return;
    const ArchiveWriter::CycleWaiter waiting(writer_);
    work_.WaitDrainedOrStopping(type, stopping_);
}

void DownloadQueue::AbortType(std::uint32_t type, bool fromWriter) {
    const std::shared_ptr<ThreadJob> job = work_.TypeJob(type);
    if (!job)
        Drain(type);
    else if (fromWriter)
        job->RequestAbort();  // the job's thread may be waiting for this writer
    else
        job->Abort();
}

void DownloadQueue::AbortQueue(std::uint32_t type) { AbortType(type, false); }

void DownloadQueue::WaitDrained(std::uint32_t type) { work_.WaitDrained(type); }

bool DownloadQueue::WaitDrainedFor(std::uint32_t type, std::chrono::milliseconds limit) {
    return work_.WaitDrainedFor(type, limit);
}

int DownloadQueue::GetPending(std::uint32_t type) const { return work_.GetPending(type); }

std::size_t DownloadQueue::GetQueuedCount(std::uint32_t type) const { return work_.GetQueuedCount(type); }

int DownloadQueue::GetThreadCount() const {
    std::lock_guard lock(threadsLock_);
    return static_cast<int>(downloadThreads_.size());
}

int DownloadQueue::GetActiveCount() const { return failures_.GetActiveCount(); }

int DownloadQueue::GetIdleCount() const { return failures_.GetIdleCount(); }

int DownloadQueue::GetErrorWaitingCount() const { return failures_.GetErrorWaitingCount(); }

std::size_t DownloadQueue::GetHeldArchiveCount() { return writer_.GetHeldArchiveCount(); }

std::uint64_t DownloadQueue::GetHeldWriteBytes() const { return writer_.GetHeldWriteBytes(); }

std::size_t DownloadQueue::GetWriteListCount() const { return writer_.GetWriteListCount(); }

int DownloadQueue::GetRoomWaitingCount() const { return writer_.GetRoomWaitingCount(); }

// ---- Download threads -----------------------------------------------------------------------

void DownloadQueue::DownloadThreadMain(int /*index*/) {
    // StartDownloadThreads counted this thread as active and idle.
    for (;;) {
        work_.WaitForWork();
        // Busy from here: the count taken stands for an item this thread now takes.
        failures_.BeginWork();
        if (IsStopping()) break;
        DownloadItem item;
        bool holding = false;
        try {
            if (TakeItem(item)) {
                holding = true;
                Process(item);
                holding = false;
            }
        } catch (...) {
            LogCaughtException("Download thread");
            if (holding) Lose(item);
        }
        failures_.EndWork();
    }
    failures_.EndThread();
}

void DownloadQueue::Lose(DownloadItem& item) {
    // A content file is a failed file, never one its job may finish without: the writer hands
    // it to the job like a file it could not write. An urgent one fails through its completion.
    if (item.type == kTypeContent && !IsStopping() && !(item.job && item.job->IsAborted())) {
        item.lostTo = std::current_exception();
        item.error.reset();
        try {
            HandToWriter(item);
        } catch (...) {
            WriterFailed("Download thread, a lost file");
        }
        return;
    }
    if (item.type != kTypeContent) Complete(item, false);
    Retire(item);
}

bool DownloadQueue::TakeItem(DownloadItem& item) {
    if (!work_.TakeNext(item)) return false;
    if (item.job && item.job->IsAborted()) {
        Retire(item);
        return false;  // the count this thread took was that item's
    }
    return true;
}

void DownloadQueue::Process(DownloadItem& item) {
    if (item.job && item.job->IsAborted()) {
        Retire(item);
        return;
    }
    if (!item.descriptor) throw Exception();
    // While a write failure's question waits, the type is held: its fetches wait, and one
    // stopped by the hold is made again once the answer is in.
    for (bool held = true; held;) {
        if (!done_.BeginFetch(item)) {
            Retire(item);
            return;
        }
        struct Ending {
            DoneAccounting& done;
            const DownloadItem& item;
            ~Ending() { done.EndFetch(item); }
        } ending{done_, item};
        held = false;
        if (!item.replace || item.archivePath.empty() || !RebuildLocally(item)) Fetch(item, held);
    }
    if (IsStopping() || (item.job && item.job->IsAborted())) {
        Retire(item);
        return;
    }
    if (!item.error) {
        HandToWriter(item);
        return;
    }
    // Leave the active count before the writer can see the failure, and remember which pulse
    // is the next one, so that neither the count nor the pulse can be missed.
    const std::uint64_t generation = failures_.LeaveForError();
    item.failureGeneration = generation;
    HandToWriter(item);
    failures_.WaitForPulse(generation);
}

void DownloadQueue::HandToWriter(DownloadItem& item) {
    // The writer does not take it once the queue stops: it leaves here.
    if (!writer_.HandToWriter(item)) Retire(item);
}

bool DownloadQueue::RebuildLocally(DownloadItem& item) {
    const auto& [name, info] = *item.descriptor;
    try {
        std::shared_ptr<VelMemoryStream> converted;
        {
            const auto zip = ZipManager::GetZip(item.archivePath, 0);
            ZipEntry entry;
            if (!zip->GetEntryInfo(name, entry)) return false;
            const auto stored = zip->ReadEntry(entry);
            converted =
                ZipManager::ConvertContentFormat(stored->GetData(), stored->GetSize(), entry.method,
                                                 MakeContentFormatCode(info.compression, info.encryption), info.crc);
        }
        if (!converted || converted->GetSize() != info.storedSize ||
            Crc32(converted->GetData(), converted->GetSize()) != info.storedCrc)
            return false;
        item.data = converted;
        if (item.job) item.job->GetProgress()->AddDone(info.storedSize);
        return true;
    } catch (const Exception&) {
        return false;
    }
}

void DownloadQueue::Fetch(DownloadItem& item, bool& held) {
    const auto& [name, info] = *item.descriptor;
    const std::uint32_t type = item.type;
    held = false;
    try {
        item.data = Manager().DownloadFile(name + "_" + std::to_string(info.storedCrc), info.storedSize, info.storedCrc,
                                           item.job, [this, type, &held] {
                                               if (IsStopping()) return true;
                                               if (done_.IsHeld(type)) held = true;
                                               return held;
                                           });
        item.error.reset();
        held = false;  // fetched whole before the hold was seen: it counts as fetched
    } catch (const NetworkException& e) {
        item.data.reset();
        // Stopped by the hold, the fetch is no failure: it is made again after the answer.
        if (!held && !(item.job && item.job->IsAborted())) item.error = std::make_shared<NetworkException>(e);
    }
}

// ---- Write thread ---------------------------------------------------------------------------

void DownloadQueue::WriteThreadMain() {
    for (;;) {
        writer_.WaitForWrites();
        if (IsStopping()) break;
        try {
            RunCycle();
        } catch (...) {
            WriterFailed("Download write thread");
        }
    }
    writer_.LetGo(true);
}

void DownloadQueue::RunCycle() {
    WriteCycle cycle;
    writer_.RunCycle(cycle);
    SettleCycle(cycle);
}

void DownloadQueue::WriteFetched() {
    // A cycle of its own, settled before the question: a write failure in it is asked about
    // first, and its files complete and leave now.
    WriteCycle cycle;
    writer_.WriteFetched(cycle);
    SettleCycle(cycle);
}

void DownloadQueue::SettleCycle(WriteCycle& cycle) {
    try {
        failures_.OnNetworkFailures(cycle.networkFailed, *this);
        WriteErrorPolicy(cycle);
        for (const auto& item : cycle.written) Complete(item, true);
    } catch (...) {
        WriterFailed("Download write thread, failure policy");
    }
    writer_.DropCycleBytes(cycle);
    // Every item of the cycle leaves here, after any copy of it was queued again.
    const int drains = writer_.RetireCycle(cycle);
    // Outside the locks, once per drain.
    for (int k = 0; k < drains; ++k)
        if (options_.onDrained) options_.onDrained();
}

bool DownloadQueue::AskTypeJob(const std::exception_ptr& error) {
    const std::shared_ptr<ThreadJob> job = work_.TypeJob(kTypeContent);
    if (!job || job->IsAborted() || IsStopping()) return false;
    // The player may take a while to answer: nothing stays held but the archives that wait for
    // the answer (a repair or rescan meanwhile asks for those too).
    writer_.LetGo(false);
    try {
        std::rethrow_exception(error);
    } catch (...) {
        try {
            return job->Fail();
        } catch (...) {
            return false;  // a job nobody listens to rethrows: that is a "no"
        }
    }
}

void DownloadQueue::WriteErrorPolicy(WriteCycle& cycle) {
    VEL_DCHECK_CALLED_ON_VALID_SEQUENCE(writeSequence_);
    if (cycle.writeFailed.empty() && cycle.unflushed.empty()) return;
    std::vector<WriteFailure> refetch;
    std::exception_ptr first;
    std::string fullFolder;
    for (const auto& f : cycle.writeFailed) {
        try {
            std::rethrow_exception(f.error);
        } catch (const ContentDiskFullException& e) {
            if (fullFolder.empty()) fullFolder = e.GetFolder();
        } catch (...) {
            // Any other failure is handed on as it is.
        }
        if (f.item.type == kTypeContent) {
            refetch.push_back(f);
            if (!first) first = f.error;
        } else {
            Complete(f.item, false);
        }
    }
    bool asks = !refetch.empty();
    for (const auto& item : cycle.unflushed) {
        // Only a full volume leaves a directory unwritten.
        if (fullFolder.empty()) fullFolder = ArchiveFolderOf(item.archivePath);
        asks = asks || item.type == kTypeContent;
    }
    if (!asks) {
        // Urgent files alone: nobody to ask, their archives are put back at once.
        writer_.ResolveUnflushed(cycle, false, refetch);
        return;
    }
    // While the player decides, nothing more is fetched and the bar shows what the archives hold.
    done_.HoldForQuestion(kTypeContent);
    if (!fullFolder.empty()) {
        // The player is told the room still needed beyond what is free: freeing that much lets
        // the retry write everything of the job.
        first = std::make_exception_ptr(ContentDiskFullException(fullFolder, writer_.RoomStillNeeded(cycle)));
    }
    if (AskTypeJob(first)) {
        // The entries the failed cycle wrote are not fetched again: their directories are
        // written now, or the files join the failed ones when that fails again.
        const std::vector<DownloadItem> written = writer_.ResolveUnflushed(cycle, true, refetch);
        std::vector<DownloadItem> failed;
        std::vector<DownloadItem> fetched;  // whose bytes counted as done until the hold
        failed.reserve(refetch.size());
        for (const auto& f : refetch) {
            failed.push_back(f.item);
            if (f.fetchedBytes > 0) fetched.push_back(f.item);
        }
        done_.EndHold(kTypeContent, true, fetched);
        // Counted as done again above; in the archives now.
        done_.CountWritten(written);
        // Bytes another job counted for its failed files count again when they are fetched anew.
        const ThreadJob* typeJob = done_.JobOf(kTypeContent);
        for (const auto& f : refetch)
            if (f.item.job && f.item.job.get() != typeJob && f.fetchedBytes > 0)
                f.item.job->GetProgress()->SubtractDone(f.fetchedBytes);
        Requeue(failed);
    } else {
        // Aborted first: the fetches waiting for the hold then leave instead of starting.
        AbortType(kTypeContent, true);
        // The archives the cycle left unflushed are whole again before its items leave; none
        // of its files is fetched again.
        writer_.ResolveUnflushed(cycle, false, refetch);
        done_.EndHold(kTypeContent, false, {});
    }
}

// ---- What the failure policy acts on ----------------------------------------------------------

bool DownloadQueue::HasQueuedWork() const { return work_.HasWork(); }

bool DownloadQueue::NextServer() { return Manager().NextServer(); }

void DownloadQueue::ResetServers() { Manager().ResetServers(); }

void DownloadQueue::Requeue(const std::vector<DownloadItem>& items) {
    for (const auto& item : items) EnqueueItem(item, false);
}

bool DownloadQueue::AskContentJob(const std::exception_ptr& error) { return AskTypeJob(error); }

void DownloadQueue::AbortContent() { AbortType(kTypeContent, true); }

// ---- The process-wide queue -----------------------------------------------------------------

DownloadQueue& GetDownloadQueue() {
    static DownloadQueue queue;
    return queue;
}

void StartDownloadThreads() { GetDownloadQueue().StartDownloadThreads(); }
void StopDownloadThreads() { GetDownloadQueue().StopDownloadThreads(); }
void SetTypeJob(std::uint32_t type, std::shared_ptr<ThreadJob> job) {
    GetDownloadQueue().SetTypeJob(type, std::move(job));
}
void Enqueue(const DownloadItem& item) { GetDownloadQueue().Enqueue(item); }
void AbortQueue(std::uint32_t type) { GetDownloadQueue().AbortQueue(type); }
void WaitDrained(std::uint32_t type) { GetDownloadQueue().WaitDrained(type); }

}  // namespace Vel::ContentDownload
