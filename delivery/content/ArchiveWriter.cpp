#include "delivery/content/ArchiveWriter.h"

#include <algorithm>
#include <optional>
#include <span>
#include <string_view>

#include <sys/stat.h>
#include <sys/statvfs.h>

#include "delivery/archive/Zip.h"
#include "delivery/content/ContentDiskFullException.h"
#include "foundation/core/CaughtException.h"
#include "foundation/core/FatalError.h"
#include "foundation/data/ContentFormat.h"
#include "foundation/data/PakNames.h"
#include "foundation/data/ZipEndRecord.h"
#include "foundation/files/SharedFolder.h"
#include "foundation/threads/ClockWait.h"
#include "platform/FileDurability.h"

namespace Vel::ContentDownload {

namespace {

// The size of a file of ours in the content folder, never read through a link; none when there
// is no such file.
std::optional<std::uint64_t> OwnFileSize(const std::string& path) {
    const FileFolder folder = FileFolder::Holding(path);
    struct stat st {};
    if (!folder.IsOpen() || !folder.Stat(folder.Name(), st) || !S_ISREG(st.st_mode)) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}

std::uint64_t HeldBytesOf(std::span<const DownloadItem> items) {
    std::uint64_t bytes = 0;
    for (const auto& item : items) bytes += item.data ? item.data->GetSize() : 0;
    return bytes;
}

// The archive failure being handled, as the type job is told of it: a full volume names the
// content folder.
std::exception_ptr CurrentWriteError() {
    try {
        throw;
    } catch (const Zip::DiskFullException& e) {
        return std::make_exception_ptr(ContentDiskFullException(ArchiveFolderOf(e.GetFileName()), 0));
    } catch (...) {
        return std::current_exception();
    }
}

// A failure no archive accounts for left the cycle: its items would be neither written nor
// failed. Ends the process with what it was.
[[noreturn]] void CycleFailed() noexcept {
    try {
        throw;
    } catch (const std::exception& e) {
        FatalError(std::string("Download write thread: ") + e.what());
    } catch (...) {
        FatalError("Download write thread: unknown exception");
    }
}

}  // namespace

std::string ArchiveFolderOf(const std::string& path) {
    const auto slash = path.find_last_of("/\\");
    return slash == std::string::npos ? std::string("./") : path.substr(0, slash + 1);
}

ArchiveWriter::ArchiveWriter(ArchiveWriterOptions options, const IClock& clock, DownloadWorkQueue& work,
                             DoneAccounting& done, const std::atomic<bool>& stopping)
    : options_(std::move(options)), clock_(clock), work_(work), done_(done), stopping_(stopping) {}

// ---- The write list -------------------------------------------------------------------------

bool ArchiveWriter::HandToWriter(DownloadItem& item) {
    const std::uint64_t size = item.data ? item.data->GetSize() : 0;
    const auto room = [&] {
        return writeList_.size() < kWriteListLimit &&
               (heldWriteBytes_ == 0 || heldWriteBytes_ + size <= options_.writeByteBudget);
    };
    const auto passes = [&] { return IsStopping() || (item.job && item.job->IsAborted()) || room(); };
    std::unique_lock lock(writeLock_);
    if (!passes()) {
        ++roomWaiting_;
        while (!WaitUntilOn(writeChanged_, lock, clock_, clock_.Now() + options_.fullListPoll, passes)) {
        }
        --roomWaiting_;
    }
    if (IsStopping()) return false;
    heldWriteBytes_ += size;
    failureListed_ = failureListed_ || item.error != nullptr || item.lostTo != nullptr;
    writeList_.push_back(std::move(item));
    writeSignal_ = true;
    // The writer is woken for a batch, not for every file: while it waits between cycles or for
    // a first item, at once; while it gathers a batch, once BatchReadyLocked says so, otherwise it
    // takes the list at the end of its short wait.
    const bool wake = writerWait_ == WriterWait::kForSignal || writerWait_ == WriterWait::kForItem ||
                      (writerWait_ == WriterWait::kForBatch && BatchReadyLocked());
    lock.unlock();
    if (wake) writeChanged_.notify_all();
    return true;
}

bool ArchiveWriter::BatchReadyLocked() const {
    return writeList_.size() >= kWriterBatchItems || heldWriteBytes_ >= options_.writeByteBudget / 2 ||
           failureListed_ || roomWaiting_ > 0;
}

std::vector<DownloadItem> ArchiveWriter::TakeWriteList(MonoTime cycleEnd) {
    std::vector<DownloadItem> list;
    {
        std::unique_lock lock(writeLock_);
        const MonoTime idleEnd = std::min(cycleEnd, clock_.Now() + options_.cycleIdleLimit);
        // A first item, then (woken for it) a batch: the download threads wake the writer for a
        // batch, not for every file; a smaller list is taken at the end of the short wait.
        writerWait_ = WriterWait::kForItem;
        WaitUntilOn(writeChanged_, lock, clock_, idleEnd,
                    [&] { return !writeList_.empty() || cycleWaiters_ > 0 || IsStopping(); });
        if (!writeList_.empty() && !BatchReadyLocked()) {
            writerWait_ = WriterWait::kForBatch;
            // On real time, not the queue's clock: a few milliseconds that only gather files, which
            // no limit of the queue depends on.
            writeChanged_.wait_for(lock, kWriterBatchWait,
                                   [&] { return BatchReadyLocked() || cycleWaiters_ > 0 || IsStopping(); });
        }
        writerWait_ = WriterWait::kNone;
        failureListed_ = false;
        list.swap(writeList_);
        writeSignal_ = false;
    }
    if (!list.empty()) writeChanged_.notify_all();
    return list;
}

void ArchiveWriter::WaitForWrites() {
    std::unique_lock lock(writeLock_);
    writerWait_ = WriterWait::kForSignal;
    writeChanged_.wait(lock, [&] { return writeSignal_ || IsStopping(); });
    writerWait_ = WriterWait::kNone;
    writeSignal_ = false;
}

void ArchiveWriter::WakeForStop() {
    {
        std::lock_guard lock(writeLock_);
        writeSignal_ = true;
    }
    writeChanged_.notify_all();
}

std::vector<DownloadItem> ArchiveWriter::TakeLeftItems() {
    std::vector<DownloadItem> left;
    std::lock_guard lock(writeLock_);
    left.swap(writeList_);
    heldWriteBytes_ = 0;
    writeSignal_ = false;
    return left;
}

// ---- Cycles ---------------------------------------------------------------------------------

void ArchiveWriter::RunCycle(WriteCycle& cycle) {
    std::unique_lock hold(heldLock_);
    try {
        const MonoTime cycleEnd = clock_.Now() + options_.cycleTimeLimit;
        std::uint64_t cycleBytes = 0;
        for (bool first = true;; first = false) {
            // The first list is there already: the write signal came with it.
            std::vector<DownloadItem> list = TakeWriteList(first ? clock_.Now() : cycleEnd);
            if (list.empty()) break;
            cycleBytes += WriteList(cycle, list);
            if (!cycle.networkFailed.empty() || !cycle.writeFailed.empty()) break;  // decided now
            if (cycleBytes >= options_.cycleByteBudget || clock_.Now() >= cycleEnd) break;
            if (IsStopping() || cycleWaiters_ > 0) break;
        }
        // The directory is what makes the entries count: a flush that fails fails its items.
        FlushHeldArchives(cycle);
        done_.CountWritten(cycle.written);
    } catch (...) {
        CycleFailed();
    }
    // Nothing waits for the writer: nobody may find the archives held meanwhile. (A type's
    // drain lets them go as its last item retires.)
    bool listEmpty = false;
    {
        std::lock_guard lock(writeLock_);
        listEmpty = writeList_.empty();
    }
    // Archives whose directory did not fit stay for the question.
    if (listEmpty || IsStopping() || cycleWaiters_ > 0) LetGoLocked(false);
}

void ArchiveWriter::WriteFetched(WriteCycle& cycle) {
    std::unique_lock hold(heldLock_);
    try {
        std::vector<DownloadItem> list;
        {
            // The failed ones stay listed for the next cycle, which decides about them.
            std::lock_guard lock(writeLock_);
            std::vector<DownloadItem> failed;
            for (auto& item : writeList_) (item.error || item.lostTo ? failed : list).push_back(std::move(item));
            writeList_.swap(failed);
            writeSignal_ = !writeList_.empty();
        }
        if (list.empty()) return;
        (void)WriteList(cycle, list);
        FlushHeldArchives(cycle);
        done_.CountWritten(cycle.written);
    } catch (...) {
        CycleFailed();
    }
    // The question comes next: nothing is to be held while it waits but what waits for it.
    LetGoLocked(false);
}

std::uint64_t ArchiveWriter::WriteList(WriteCycle& cycle, std::vector<DownloadItem>& list) {
    const std::uint64_t listBytes = HeldBytesOf(list);
    // Taken into the cycle first: whatever happens below, each item is retired once.
    const std::size_t from = cycle.taken.size();
    // What an earlier list saw of the archives nobody holds may have changed since.
    cycle.rooms.BeginBatch();
    // Grown geometrically: an exact reserve would move every item taken so far again for each
    // list.
    if (cycle.taken.capacity() < from + list.size())
        cycle.taken.reserve(std::max(from + list.size(), 2 * cycle.taken.capacity()));
    for (auto& item : list) cycle.taken.push_back(std::move(item));
    WriteItems(cycle, from);
    {
        // What was written is in the archives now (and what was dropped is gone): its bytes are
        // no longer held. Failed items keep theirs until the policy is done.
        const std::uint64_t kept = HeldBytesOf(std::span(cycle.taken).subspan(from));
        std::lock_guard lock(writeLock_);
        heldWriteBytes_ -= std::min(heldWriteBytes_, listBytes - std::min(listBytes, kept));
    }
    writeChanged_.notify_all();
    return listBytes;
}

void ArchiveWriter::DropCycleBytes(WriteCycle& cycle) {
    {
        // Failed items kept their bytes until the policy had them. They go before the items
        // retire: a drain's waiter and onDrained must find nothing held for the writer.
        const std::uint64_t kept = HeldBytesOf(cycle.taken);
        for (auto& item : cycle.taken) item.data.reset();
        cycle.writeFailed.clear();
        cycle.networkFailed.clear();
        std::lock_guard lock(writeLock_);
        heldWriteBytes_ -= std::min(heldWriteBytes_, kept);
    }
    writeChanged_.notify_all();
}

int ArchiveWriter::RetireCycle(const WriteCycle& cycle) {
    // Under the archive lock: items that leave elsewhere meanwhile (a drain, an aborted fetch)
    // may make any of these the last of its type, and that retire must find the archives let go.
    int drains = 0;
    std::lock_guard hold(heldLock_);
    for (const auto& item : cycle.taken) {
        if (work_.RetireUnlessLast(item)) continue;
        LetGoLocked(true);
        if (work_.Retire(item)) ++drains;
    }
    return drains;
}

void ArchiveWriter::WriteItems(WriteCycle& cycle, std::size_t from) {
    for (std::size_t i = from; i < cycle.taken.size(); ++i) {
        DownloadItem& item = cycle.taken[i];
        if (item.job && item.job->IsAborted()) {
            item.data.reset();  // dropped: retired with the cycle
            continue;
        }
        const std::uint64_t fetched = item.data ? item.data->GetSize() : 0;
        if (item.lostTo) {
            // Lost in its download thread: it fails like a file that could not be written.
            cycle.writeFailed.push_back({item, item.lostTo, fetched});
            continue;
        }
        if (item.error) {
            cycle.networkFailed.push_back(item);
            continue;
        }
        // The archive the entry goes to. The taken item keeps the path it was queued with, by
        // which its pending space is counted; the copies that leave the cycle name this one.
        std::string target = item.archivePath;
        try {
            if (!item.descriptor || !item.data) throw Exception();
            const std::string& name = item.descriptor->first;
            const auto& info = item.descriptor->second;
            const auto choose = [&]() {
                const std::string folder = options_.contentFolder();
                const auto heldCount = [&](const std::string& path) -> std::optional<std::uint32_t> {
                    const auto open = held_.find(path);
                    if (open == held_.end()) return std::nullopt;
                    return static_cast<std::uint32_t>(open->second->GetEntryCount());
                };
                std::string chosen = cycle.rooms.Choose(folder, name, info.storedSize, heldCount);
                // Made where missing, never through a link planted in place of a folder; what
                // cannot be made that way fails the archive's open with the file error. Once a
                // cycle: the walk opens every folder below the shared one.
                if (std::string made = ArchiveFolderOf(chosen); cycle.madeFolders.count(made) == 0) {
                    FileFolder::Of(made, true);
                    cycle.madeFolders.insert(std::move(made));
                }
                return chosen;
            };
            const bool chosenHere = target.empty();
            if (chosenHere) target = choose();
            auto open = held_.find(target);
            while (open == held_.end()) {
                try {
                    open = held_.emplace(target, ZipManager::GetZip(target, kZipWritable)).first;
                } catch (const Zip::BusyException&) {
                    // Another launcher on the shared folder writes it: for the rest of the cycle
                    // it counts as full and the entry goes to another archive or a new one.
                    // Bounded: each pass marks one more of the group's archives busy.
                    if (!chosenHere || !cycle.busy.insert(target).second) throw;
                    cycle.rooms.Busy(target, name);
                    target = choose();
                    open = held_.find(target);
                }
            }
            open->second->AddEntry(name, info, item.data->GetData(), item.data->GetSize());
            cycle.rooms.Wrote(target, name, info.storedSize);
            // In the archive now: the bytes can go back at once.
            item.data.reset();
            DownloadItem written = item;
            written.archivePath = target;
            cycle.written.push_back(std::move(written));
        } catch (...) {
            // Queued again, it goes to the archive chosen for it.
            DownloadItem failed = item;
            failed.archivePath = target;
            cycle.writeFailed.push_back({std::move(failed), CurrentWriteError(), fetched});
        }
    }
}

void ArchiveWriter::FlushHeldArchives(WriteCycle& cycle) {
    for (auto it = held_.begin(); it != held_.end();) {
        const std::string path = it->first;
        std::exception_ptr error;
        bool full = false;
        try {
            it->second->FlushChanges();
            ++it;
            continue;
        } catch (const Zip::DiskFullException&) {
            full = true;
            error = CurrentWriteError();
        } catch (...) {
            error = CurrentWriteError();
        }
        // Its entries count only once its directory is written. One that did not fit on the
        // volume keeps them in the file for the answer to the question; any other failure fails
        // them.
        std::vector<DownloadItem> kept;
        for (auto& item : cycle.written) {
            if (item.archivePath != path)
                kept.push_back(std::move(item));
            else if (full)
                cycle.unflushed.push_back(std::move(item));
            else
                cycle.writeFailed.push_back({item, error, StoredSizeOf(item)});
        }
        cycle.written.swap(kept);
        if (full) unflushed_[path] = it->second;
        // Not kept among the held ones: the next write opens it afresh.
        it = held_.erase(it);
    }
}

// ---- Held archives --------------------------------------------------------------------------

void ArchiveWriter::LetGoLocked(bool withUnflushed) {
    // Flushed at the end of their cycle already; letting them go closes them.
    std::vector<std::shared_ptr<Zip>> released;
    for (auto& [path, zip] : held_) released.push_back(std::move(zip));
    held_.clear();
    if (withUnflushed) {
        for (auto& [path, zip] : unflushed_) released.push_back(std::move(zip));
        unflushed_.clear();
    }
    released.clear();
}

void ArchiveWriter::LetGo(bool withUnflushed) {
    std::lock_guard hold(heldLock_);
    LetGoLocked(withUnflushed);
}

void ArchiveWriter::ReleaseArchives() {
    // A cycle in progress ends as soon as it can.
    const CycleWaiter waiting(*this);
    LetGo(true);
}

ArchiveWriter::CycleWaiter::CycleWaiter(ArchiveWriter& writer) : writer_(writer) {
    {
        std::lock_guard lock(writer_.writeLock_);
        ++writer_.cycleWaiters_;
    }
    writer_.writeChanged_.notify_all();
}

ArchiveWriter::CycleWaiter::~CycleWaiter() {
    std::lock_guard lock(writer_.writeLock_);
    --writer_.cycleWaiters_;
}

std::size_t ArchiveWriter::GetHeldArchiveCount() {
    std::lock_guard hold(heldLock_);
    return held_.size();
}

std::uint64_t ArchiveWriter::GetHeldWriteBytes() const {
    std::lock_guard lock(writeLock_);
    return heldWriteBytes_;
}

std::size_t ArchiveWriter::GetWriteListCount() const {
    std::lock_guard lock(writeLock_);
    return writeList_.size();
}

int ArchiveWriter::GetRoomWaitingCount() const {
    std::lock_guard lock(writeLock_);
    return roomWaiting_;
}

// ---- After a write failure ------------------------------------------------------------------

std::vector<DownloadItem> ArchiveWriter::ResolveUnflushed(WriteCycle& cycle, bool keep,
                                                          std::vector<WriteFailure>& refetch) {
    std::vector<DownloadItem> written;
    if (cycle.unflushed.empty()) return written;
    std::vector<DownloadItem> items;
    items.swap(cycle.unflushed);
    std::map<std::string, std::shared_ptr<Zip>> zips;
    std::vector<char> present(items.size(), 0);
    {
        std::lock_guard hold(heldLock_);
        for (const auto& item : items) {
            const std::string& path = item.archivePath;
            if (zips.count(path) != 0) continue;
            std::shared_ptr<Zip>& zip = zips[path];
            if (const auto it = unflushed_.find(path); it != unflushed_.end()) {
                zip = std::move(it->second);
                unflushed_.erase(it);
            } else if (!IsStopping()) {
                // Let go while the question waited (a rescan or repair asked for it): its
                // destructor wrote the directory, or opening it now puts it back from its marker.
                try {
                    zip = ZipManager::GetZip(path, kZipWritable);
                } catch (...) {
                    // Not to be opened now: its items are not in it (below), and go to be
                    // fetched again or fail; the next opening puts it back.
                    LogCaughtException("Reopening an archive after a failed write");
                }
            }
            // Closing on the way out: the next opening puts it back.
            if (!zip || IsStopping()) continue;
            bool whole = false;
            if (keep) {
                try {
                    zip->FlushChanges();
                    whole = true;
                } catch (...) {
                    // The directory fails again: the archive is put back instead (below).
                    LogCaughtException("Flushing an archive after a failed write");
                }
            }
            if (!whole) {
                try {
                    zip->RevertChanges();
                } catch (...) {
                    // Not even put back in place: its crash marker stays, and its next opening
                    // puts it back; its entries are looked for below like any other.
                    LogCaughtException("Putting back an archive after a failed write");
                }
            }
        }
        // A file counts as written when its archive holds its entry now.
        for (std::size_t k = 0; k < items.size(); ++k) {
            const auto& zip = zips[items[k].archivePath];
            if (!zip || IsStopping() || !items[k].descriptor) continue;
            const auto& [name, info] = *items[k].descriptor;
            ZipEntry entry;
            try {
                present[k] = zip->GetEntryInfo(name, entry) && entry.crc32 == info.crc &&
                             entry.compressedSize == info.storedSize && entry.uncompressedSize == info.size &&
                             entry.method == MakeContentFormatCode(info.compression, info.encryption);
            } catch (...) {
                // Not to be read: the file counts as not written, and goes as such below.
                LogCaughtException("Reading an entry after a failed write");
            }
        }
    }
    // Let go outside the lock: they are flushed or put back already.
    zips.clear();
    for (std::size_t k = 0; k < items.size(); ++k) {
        if (present[k]) {
            cycle.written.push_back(items[k]);
            written.push_back(std::move(items[k]));
        } else if (items[k].type == kTypeContent) {
            refetch.push_back({items[k], nullptr, StoredSizeOf(items[k])});
        } else {
            Complete(items[k], false);
        }
    }
    return written;
}

std::uint64_t ArchiveWriter::RoomStillNeeded(const WriteCycle& cycle) {
    const std::string folder = options_.contentFolder();
    // Everything of the type not yet written: the pending items (the cycle's are pending until
    // it ends) less the cycle's, and its failed ones bound for the archive chosen for them.
    PendingSpace rest = work_.PendingSpaceOf(kTypeContent);
    for (const auto& item : cycle.taken)
        if (item.type == kTypeContent) rest.Remove(item);
    for (const auto& f : cycle.writeFailed)
        if (f.item.type == kTypeContent) rest.Add(f.item);

    // Each entry with its directory record (and that record's copy in a later crash marker).
    std::uint64_t needed = rest.total;
    std::set<std::string> archives;
    for (const auto& [path, space] : rest.byArchive) archives.insert(path);
    // A group's new files go to any of its archives with room, or to new ones: none when one
    // of them takes them all, otherwise as many as the files can fill (two in a row hold at
    // least one archive's worth) and one more.
    std::uint64_t newArchives = 0;
    for (const auto& [group, space] : rest.byGroup) {
        bool takesAll = false;
        for (const auto& path : ListPakPaths(folder, group)) {
            const std::optional<std::uint64_t> length = OwnFileSize(path);
            const std::uint64_t size = length.value_or(0);
            std::uint32_t count = 0;
            if (!length || size >= kPakSizeLimit || (ReadZipEntryCount(path, count) && count >= kZipMaxEntries))
                continue;
            archives.insert(path);
            takesAll = takesAll || size + space < kPakSizeLimit;
        }
        if (!takesAll) newArchives += 1 + 2 * space / kPakSizeLimit;
    }
    // A new archive's end record and its first crash marker.
    needed += newArchives * (kZipEndRecordSize + Zip::MarkerSize(0));

    std::lock_guard hold(heldLock_);
    for (const auto& [path, zip] : unflushed_) {
        // Its directory and end record, written behind the entries the cycle wrote.
        needed += zip->GrowthToFlush();
        archives.insert(path);
    }
    // The crash marker each archive written to gets (a copy of its directory), less the one it
    // has already; the records of the files still to come are counted with them above.
    for (const auto& path : archives) {
        std::uint64_t directory = 0;
        if (const auto open = unflushed_.find(path); open != unflushed_.end()) {
            for (const auto& e : open->second->GetEntries()) directory += kZipCentralHeaderSize + e.nameLength;
        } else if (ZipEndRecord record; ReadZipEndRecord(path, record)) {
            directory = record.directorySize;
        }
        const std::uint64_t marker = OwnFileSize(Zip::MarkerPath(path)).value_or(0);
        const std::uint64_t markerNeeded = Zip::MarkerSize(directory);
        needed += markerNeeded > marker ? markerNeeded - marker : 0;
    }

    // The volume gives whole blocks: each archive and each marker may take one more than its
    // bytes.
    struct statvfs volume {};
    std::uint64_t block = 4096;
    std::uint64_t free = 0;
    if (Platform::FileDurability::Current().StatVolume(folder.c_str(), &volume) == 0 && volume.f_frsize > 0) {
        block = volume.f_frsize;
        free = static_cast<std::uint64_t>(volume.f_bavail) * volume.f_frsize;
    }
    needed += 2 * block * (archives.size() + newArchives);
    const std::uint64_t more = needed > free ? needed - free : 0;
    return (more + block - 1) / block * block;
}

}  // namespace Vel::ContentDownload
