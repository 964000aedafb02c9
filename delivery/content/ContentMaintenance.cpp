// The content driver's work on the archives themselves: the rescan that compares them with the
// descriptor tables, the moves and deletions it decides, and the compaction and repair jobs.

#include <sys/statvfs.h>

#include <algorithm>
#include <exception>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "delivery/content/ContentDownload.h"
#include "delivery/archive/Zip.h"
#include "delivery/archive/ZipManager.h"
#include "foundation/data/ContentFormat.h"
#include "foundation/data/Crc32.h"
#include "foundation/core/Exception.h"
#include "foundation/core/FatalError.h"
#include "foundation/files/FileSearch.h"
#include "foundation/data/PakNames.h"
#include "foundation/text/ParseUInt16.h"
#include "foundation/files/Paths.h"
#include "foundation/files/SharedFolder.h"
#include "foundation/data/ZipEndRecord.h"
#include "platform/FileDurability.h"

namespace Vel::ContentDownload {

namespace {

// The format code a descriptor asks for; -1 when its kinds make none.
int ExpectedFormat(const ContentFileInfo& info) {
    try {
        return MakeContentFormatCode(info.compression, info.encryption);
    } catch (const Exception&) {
        return -1;
    }
}

std::vector<std::string> SplitPlanets(const std::string& text) {
    std::vector<std::string> pieces;
    if (text.empty()) return pieces;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = text.find(',', start);
        pieces.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) return pieces;
        start = comma + 1;
    }
}

std::vector<std::string> ListArchives(const std::string& folder) {
    std::vector<std::string> paths = FileSearch(folder, "*.pak").GetPaths(false);
    std::sort(paths.begin(), paths.end());
    return paths;
}

// The content of an entry: CRC-32, stored size and format code.
using ContentKey = std::tuple<std::uint32_t, std::uint32_t, int>;

// An archive as the clean-up's removals leave it, for the room estimate: the sizes of its
// directory before and after them, the gaps between the entries it keeps, their names, where
// the directory starts, and how long the file is before and after (0 for an archive the
// removals empty, which goes, or one that is not there).
struct ArchiveLayout {
    std::uint64_t directoryBefore = 0;
    std::uint64_t directory = 0;
    std::vector<std::uint64_t> gaps;
    std::set<std::string> names;
    std::uint64_t directoryOffset = 0;
    std::uint64_t lengthBefore = 0;
    std::uint64_t length = 0;
};

ArchiveLayout ReadArchiveLayout(const std::string& path, const DeleteSet& deletes) {
    ArchiveLayout layout;
    try {
        // Read with its local headers, as the writer opens it; held only while it is read.
        const auto zip = ZipManager::GetZip(path, kZipCheckOffsets);
        TryFileSize(path, layout.lengthBefore);
        std::vector<std::pair<std::uint64_t, std::uint64_t>> extents;
        std::uint64_t last = 0;  // where the entries end, removed ones too
        for (const ZipEntry& e : zip->GetEntries()) {
            const std::uint64_t central = kZipCentralHeaderSize + e.nameLength;
            layout.directoryBefore += central;
            last = std::max(last, e.End());
            if (deletes.contains({path, e.name, e.localHeaderOffset})) continue;
            layout.directory += central;
            layout.names.insert(e.name);
            extents.emplace_back(e.localHeaderOffset, e.End());
        }
        if (extents.empty()) {
            // The clean-up removes the file; whatever comes makes it anew.
            layout.directory = 0;
            return layout;
        }
        std::sort(extents.begin(), extents.end());
        std::uint64_t end = 0;
        for (const auto& [start, stop] : extents) {
            if (start > end + kZipMinimumGap) layout.gaps.push_back(start - end);
            end = std::max(end, stop);
        }
        // The directory follows the entries, or what is left of an entry removed at the end.
        ZipEndRecord record;
        layout.directoryOffset =
            ReadZipEndRecord(path, record) ? std::max<std::uint64_t>(record.directoryOffset, last) : last;
        layout.length = layout.directoryOffset + layout.directory + kZipEndRecordSize;
    } catch (const Exception&) {
        // Not to be read now (another launcher holds it, or it is damaged): its end record alone,
        // nothing removed and no gap.
        layout = {};
        ZipEndRecord record;
        if (ReadZipEndRecord(path, record)) {
            layout.directoryBefore = layout.directory = record.directorySize;
            layout.directoryOffset = record.directoryOffset;
            TryFileSize(path, layout.lengthBefore);
            layout.length = layout.lengthBefore;
        }
    }
    return layout;
}

bool HoldsDescribed(const ZipEntry& e, const ContentFileInfo& info) {
    return e.crc32 == info.crc && e.uncompressedSize == info.size && e.compressedSize == info.storedSize &&
           e.method == ExpectedFormat(info);
}

// Of each name that an archive holds more than once, the place of the copy that stands for it:
// the first that holds what its descriptor describes, else the first (an older recovery kept
// a replaced entry's stale local header too, which may come first).
std::map<std::string, std::uint32_t> ChosenCopies(const std::vector<ZipEntry>& entries, const FileDescriptorMap& map) {
    std::map<std::string, int> copies;
    for (const ZipEntry& e : entries) ++copies[e.name];
    std::map<std::string, std::uint32_t> chosen;
    std::set<std::string> matched;
    for (const ZipEntry& e : entries) {
        if (copies[e.name] < 2 || matched.contains(e.name)) continue;
        const auto described = map.find(e.name);
        if (described != map.end() && HoldsDescribed(e, described->second)) {
            chosen[e.name] = e.localHeaderOffset;
            matched.insert(e.name);
        } else {
            chosen.emplace(e.name, e.localHeaderOffset);
        }
    }
    return chosen;
}

// Whether e is a copy of a name held more than once other than the one chosen.
bool NotChosen(const std::map<std::string, std::uint32_t>& chosen, const ZipEntry& e) {
    const auto it = chosen.find(e.name);
    return it != chosen.end() && it->second != e.localHeaderOffset;
}

}  // namespace

// ---- Rescan -------------------------------------------------------------------------------

void ContentDriver::RescanContent() {
    VelMutex::ScopedLock lock(lock_);
    DescriptorsChanged();
    RescanLocked([this] { return Stopping(); });
}

void ContentDriver::RescanLocked(const std::function<bool()>& stop) {
    // Until this run ends the content counts as unscanned: a run that fails (an archive that
    // cannot be opened, a stop) is tried again by the next collection.
    scanned_.store(false);
    const std::set<std::string> corrupt = ReadCorruptFileList(CorruptListPath());
    const auto published = GetFileDescriptors();
    published_ = published;
    if (!map_ || *published != *map_) {
        // Files handed out before keep pointing into the old map.
        if (map_) retired_.push_back(map_);
        map_ = published;
    }
    const FileDescriptorMap& map = *map_;

    std::set<std::string> before;
    for (const UpdatedFile& file : needed_) before.insert(file.Name());

    UpdatedFileSet needed;
    std::map<std::uint16_t, std::vector<const FileDescriptorMap::value_type*>> index;
    MoveMap moves;
    DeleteSet deletes;
    for (const auto& entry : map) {
        const std::vector<std::string> pieces = SplitPlanets(entry.second.planetIds);
        if (pieces.empty()) continue;
        needed.insert(UpdatedFile{false, {}, &entry});
        for (const std::string& piece : pieces) {
            const std::uint16_t id = ParseUInt16(piece);
            auto& list = index[id];
            if (list.empty() || list.back() != &entry) list.push_back(&entry);
        }
    }

    std::map<ContentKey, ArchiveEntryRef> archived;
    const std::string folder = ContentFolder();
    // Opened with offset checks and recovery of their own, never as the download writer holds them.
    ZipManager::ReleaseHeldArchives();
    for (const std::string& archive : ListArchives(folder)) {
        if (stop && stop()) throw Exception();
        std::shared_ptr<Zip> zip;
        try {
            zip = ZipManager::GetZip(archive, kZipRecover | kZipCheckOffsets);
        } catch (const Zip::UnsupportedException&) {
            // Not to be held whole (a zip64 archive of another tool): left as it is, and its
            // files count as missing.
            continue;
        }
        const std::vector<ZipEntry> entries = zip->GetEntries();
        const auto chosen = ChosenCopies(entries, map);
        for (const ZipEntry& e : entries) {
            const auto described = map.find(e.name);
            const bool listedCorrupt = corrupt.contains(e.name);
            bool handled = false;
            if (described != map.end() && !listedCorrupt && !NotChosen(chosen, e)) {
                const auto it = needed.find(UpdatedFile{false, {}, &*described});
                if (it != needed.end() && it->archivePath.empty()) {
                    const ContentFileInfo& info = described->second;
                    needed.erase(it);
                    const bool sameContent = e.crc32 == info.crc && e.uncompressedSize == info.size;
                    if (!sameContent || e.method != ExpectedFormat(info))
                        needed.insert(UpdatedFile{sameContent, archive, &*described});
                    handled = true;
                }
            }
            // Without any descriptor nothing can be told undescribed: nothing is deleted.
            // By its place: a copy of a name in this archive other than the chosen one goes.
            if (!handled && !map.empty()) deletes.insert({archive, e.name, e.localHeaderOffset});
            // Entries known to be corrupt never serve as a copy of anything.
            if (!listedCorrupt) archived[{e.crc32, e.compressedSize, e.method}] = {archive, e.name};
        }
    }

    for (const UpdatedFile& file : needed) {
        const ContentFileInfo& info = file.Info();
        const auto source = archived.find({info.crc, info.storedSize, ExpectedFormat(info)});
        if (source == archived.end()) continue;
        const ArchiveEntryRef target{file.archivePath, file.Name()};
        if (source->second == target) continue;
        // The file stays needed until the move has succeeded.
        moves[target] = source->second;
    }

    std::set<std::string> now;
    for (const UpdatedFile& file : needed) now.insert(file.Name());
    if (!std::includes(before.begin(), before.end(), now.begin(), now.end())) done_.clear();

    needed_ = std::move(needed);
    planetIndex_ = std::move(index);
    moves_ = std::move(moves);
    deletes_ = std::move(deletes);
    corrupt_ = corrupt;
    scannedFolder_ = folder;
    ++generation_;
    DeleteRepairFiles();
    scanned_.store(true);
}

void ContentDriver::DeleteRepairFiles() {
    for (const std::string& path : FileSearch(ContentFolder(), "*.repair").GetPaths(false)) TryDeleteFile(path);
}

// ---- Moves and deletions ------------------------------------------------------------------

void ContentDriver::MoveEntriesBetweenPaks(const std::shared_ptr<ThreadJob>& job) {
    DeleteSet written;
    RunMoves(job, written);
}

void ContentDriver::DeleteObsoleteEntries() {
    try {
        RunDeletions({}, {});
    } catch (const Zip::DiskFullException&) {
        // What did not fit stays in the map for the next job.
    }
}

ArchiveEntryRefs ContentDriver::RunMoves(const std::shared_ptr<ThreadJob>& job, DeleteSet& written) {
    if (!job) FatalError("MoveEntriesBetweenPaks without a job");
    MoveMap moves;
    std::shared_ptr<const FileDescriptorMap> map;
    std::uint64_t generation = 0;
    {
        VelMutex::ScopedLock lock(lock_);
        moves = moves_;
        map = map_;
        generation = generation_;
    }
    ArchiveEntryRefs keep;  // sources of moves that did not happen
    if (moves.empty()) return keep;
    ZipManager::ReleaseHeldArchives();
    const std::string folder = ContentFolder();
    FileFolder::Of(folder, true);  // a link in place of it fails each archive's open instead

    std::set<ArchiveEntryRef> finished;  // moved, or failed and left to the download
    std::set<std::string> movedNames;
    {
        ZipManager::Batch batch;
        for (const auto& [target, source] : moves) {
            if (job->IsAborted()) {
                keep.insert(source);
                continue;
            }
            finished.insert(target);
            try {
                const auto found = map ? map->find(target.name) : FileDescriptorMap::const_iterator{};
                if (!map || found == map->end()) throw Exception();
                const ContentFileInfo& info = found->second;
                const auto from = ZipManager::GetZip(source.archive, 0);
                ZipEntry entry;
                if (!from->GetEntryInfo(source.name, entry)) throw Exception();
                const auto bytes = from->ReadEntry(entry);
                if (bytes->GetSize() != info.storedSize || Crc32(bytes->GetData(), bytes->GetSize()) != info.storedCrc)
                    throw Exception();
                const std::string archive = target.archive.empty()
                                                ? FindPakWithRoom(folder, target.name, entry.compressedSize)
                                                : target.archive;
                const auto to = ZipManager::GetZip(archive, kZipWritable);
                to->AddEntry(target.name, entry.method, entry.crc32, entry.compressedSize, entry.uncompressedSize,
                             bytes->GetData(), bytes->GetSize());
                ZipEntry placed;
                if (to->GetEntryInfo(target.name, placed))
                    written.insert({archive, target.name, placed.localHeaderOffset});
                movedNames.insert(target.name);
            } catch (const ZipCorruptException&) {
                throw;
            } catch (const Zip::DiskFullException&) {
                throw;
            } catch (const Exception&) {
                // The file stays needed and is fetched instead; its source stays where it is.
                keep.insert(source);
            }
        }
    }
    std::set<std::string> forget;
    {
        VelMutex::ScopedLock lock(lock_);
        for (const std::string& name : movedNames) {
            // Sets of files are ordered by name: any descriptor of that name finds the element.
            needed_.erase(UpdatedFile{false, {}, &*map->find(name)});
            if (corrupt_.erase(name) > 0) forget.insert(name);
        }
        if (generation == generation_)
            for (const ArchiveEntryRef& target : finished) moves_.erase(target);
    }
    ForgetCorrupt(forget);
    return keep;
}

void ContentDriver::RunDeletions(const ArchiveEntryRefs& keep, const DeleteSet& written) {
    DeleteSet deletes;
    std::uint64_t generation = 0;
    {
        VelMutex::ScopedLock lock(lock_);
        deletes = deletes_;
        generation = generation_;
    }
    if (deletes.empty()) return;
    ZipManager::ReleaseHeldArchives();
    std::set<std::string> removed;
    std::set<std::string> failed;
    DeleteSet settled;  // removed, failed for good or passed over: not to be tried again
    std::exception_ptr full;
    {
        ZipManager::Batch batch;
        // An archive at a time, each written before the next is touched: the only room a removal
        // takes is its archive's crash marker (a copy of the directory), which goes with the flush.
        for (auto from = deletes.begin(); from != deletes.end() && !full;) {
            auto to = from;
            while (to != deletes.end() && to->archive == from->archive) ++to;
            DeleteSet removedHere;
            try {
                std::shared_ptr<Zip> zip;
                for (auto it = from; it != to; ++it) {
                    // A place the moves have just written (the map older than a clean-up that
                    // freed it) holds no entry to delete.
                    if (keep.contains({it->archive, it->name}) || written.contains(*it)) {
                        settled.insert(*it);
                        continue;
                    }
                    try {
                        if (!zip) zip = ZipManager::GetZip(it->archive, kZipWritable);
                        zip->RemoveEntryAt(it->name, it->offset);
                        removedHere.insert(*it);
                    } catch (const Zip::DiskFullException&) {
                        throw;
                    } catch (const Exception&) {
                        failed.insert(it->name);
                        settled.insert(*it);
                    }
                }
                if (zip) zip->FlushChanges();
                for (const ArchiveEntryPlace& entry : removedHere) removed.insert(entry.name);
                settled.insert(removedHere.begin(), removedHere.end());
            } catch (const Zip::DiskFullException&) {
                // Nothing of this archive counts as removed: the rest waits for the room.
                full = std::current_exception();
            } catch (const Exception&) {
                // Its directory could not be written: the removals may not have happened.
                for (const ArchiveEntryPlace& entry : removedHere) failed.insert(entry.name);
                settled.insert(removedHere.begin(), removedHere.end());
            }
            from = to;
        }
    }
    std::set<std::string> forget;
    {
        VelMutex::ScopedLock lock(lock_);
        if (generation == generation_) {
            if (full)
                for (const ArchiveEntryPlace& entry : settled) deletes_.erase(entry);
            else
                deletes_.clear();
        }
        for (const std::string& name : removed)
            if (!failed.contains(name) && corrupt_.erase(name) > 0) forget.insert(name);
    }
    ForgetCorrupt(forget);
    if (full) std::rethrow_exception(full);
}

// ---- Room for the clean-up and the download after it ----------------------------------------

std::uint64_t ContentDriver::RoomForCleanupAndDownload(const UpdatedFileSet& files) {
    const std::string folder = ContentFolder();
    DeleteSet deletes;
    std::vector<UpdatedFile> rest;
    {
        VelMutex::ScopedLock lock(lock_);
        deletes = deletes_;
        for (const UpdatedFile& file : files)
            if (needed_.contains(file)) rest.push_back(file);
    }
    std::uint64_t block = 4096;
    std::uint64_t free = 0;
    struct statvfs volume {};
    if (Platform::FileDurability::Current().StatVolume(folder.c_str(), &volume) == 0 && volume.f_frsize > 0) {
        block = volume.f_frsize;
        free = static_cast<std::uint64_t>(volume.f_bavail) * volume.f_frsize;
    }
    const auto blocks = [block](std::uint64_t bytes) { return (bytes + block - 1) / block * block; };

    std::map<std::string, ArchiveLayout> layouts;
    const auto layoutOf = [&](const std::string& path) -> const ArchiveLayout& {
        auto it = layouts.find(path);
        if (it == layouts.end()) it = layouts.emplace(path, ReadArchiveLayout(path, deletes)).first;
        return it->second;
    };

    // The clean-up: an archive at a time, each with the crash marker of its directory as it is;
    // once written, each archive's file is shorter by the directory records that went.
    std::uint64_t cleanup = 0;
    std::uint64_t shrunk = 0;
    std::set<std::string> cleaned;
    for (const ArchiveEntryPlace& entry : deletes) {
        if (!cleaned.insert(entry.archive).second) continue;
        const ArchiveLayout& layout = layoutOf(entry.archive);
        cleanup = std::max(cleanup, blocks(Zip::MarkerSize(layout.directoryBefore)));
        if (layout.lengthBefore > layout.length) shrunk += (layout.lengthBefore - layout.length) / block * block;
    }

    // Then the download: a file with a copy in an archive goes back to that archive, into the
    // gaps the clean-up leaves there where they surely take it; a new one may go to any
    // archive of its group, or to new ones, and is counted whole.
    std::map<std::string, std::vector<const UpdatedFile*>> byArchive;
    std::map<std::string, std::vector<const UpdatedFile*>> byGroup;
    for (const UpdatedFile& file : rest) {
        if (!file.archivePath.empty())
            byArchive[file.archivePath].push_back(&file);
        else
            byGroup[PakGroupOf(file.Name())].push_back(&file);
    }
    std::uint64_t download = 0;
    // Each archive written to, with the directory records it may gain: its crash marker.
    std::map<std::string, std::uint64_t> written;
    for (const auto& [path, list] : byArchive) {
        const ArchiveLayout& layout = layoutOf(path);
        std::uint64_t entries = 0, largest = 0, records = 0;
        for (const UpdatedFile* file : list) {
            const std::uint64_t extent = kZipLocalHeaderSize + file->Name().size() + file->Info().storedSize;
            entries += extent;
            largest = std::max(largest, extent);
            if (!layout.names.contains(file->Name())) records += kZipCentralHeaderSize + file->Name().size();
        }
        // Space is taken first-fit from the gaps, in whatever order the files come: a file goes
        // to the end only when no gap has its room left, so by then each gap holds all but less
        // than the largest file's room.
        std::uint64_t certain = 0;
        for (const std::uint64_t gap : layout.gaps) certain += gap > largest ? gap - largest : 0;
        const std::uint64_t appended = entries > certain ? entries - certain : 0;
        // The directory and end record follow the entries appended, over the old directory.
        const std::uint64_t end = layout.directoryOffset + appended + layout.directory + records + kZipEndRecordSize;
        const std::uint64_t growth = end > layout.length ? end - layout.length : 0;
        download += growth > 0 ? blocks(growth) + block : 0;
        written[path] += records;
    }
    for (const auto& [group, list] : byGroup) {
        std::uint64_t entries = 0, records = 0;
        for (const UpdatedFile* file : list) {
            entries += kZipLocalHeaderSize + file->Name().size() + file->Info().storedSize;
            records += kZipCentralHeaderSize + file->Name().size();
        }
        download += blocks(entries + records);
        bool takesAll = false;
        std::vector<std::string> paths;
        try {
            paths = ListPakPaths(folder, group);
        } catch (const Exception&) {
            // Not to be listed: new archives are counted instead.
        }
        for (const std::string& path : paths) {
            std::uint64_t size = 0;
            std::uint32_t count = 0;
            if (!TryFileSize(path, size) || size >= kPakSizeLimit ||
                (ReadZipEntryCount(path, count) && count >= kZipMaxEntries))
                continue;
            written[path] += records;
            download += block;
            takesAll = takesAll || size + entries + records < kPakSizeLimit;
        }
        if (!takesAll) {
            // As many archives as the files fill (two in a row hold at least one's worth), and one more.
            const std::uint64_t made = 1 + 2 * (entries + records) / kPakSizeLimit;
            download += made * (blocks(kZipEndRecordSize) + blocks(Zip::MarkerSize(records)) + block);
        }
    }
    for (const auto& [path, records] : written) download += blocks(Zip::MarkerSize(layoutOf(path).directory + records));

    // The clean-up's markers are gone again before the download writes, and the room its
    // shorter directories give back is free for it.
    const std::uint64_t forCleanup = cleanup > free ? cleanup - free : 0;
    const std::uint64_t forDownload = download > free + shrunk ? download - free - shrunk : 0;
    // At least a block: the disk was too full for what was tried.
    return std::max(blocks(std::max(forCleanup, forDownload)), block);
}

// ---- Compaction and repair ----------------------------------------------------------------

void ContentDriver::CleanupPaks(const std::shared_ptr<ThreadJob>& job) {
    if (!job) FatalError("CleanupPaks without a job");
    const auto& progress = job->GetProgress();
    ZipManager::ReleaseHeldArchives();
    const std::vector<std::string> archives = ListArchives(ContentFolder());
    std::vector<std::uint64_t> sizes;
    for (const std::string& path : archives) {
        std::uint64_t size = 0;
        TryFileSize(path, size);
        sizes.push_back(size);
        progress->AddTotal(size);
    }
    const auto map = GetFileDescriptors();
    std::set<std::string> unseen;
    for (const auto& entry : *map) unseen.insert(entry.first);

    for (std::size_t i = 0; i < archives.size(); ++i) {
        if (job->IsAborted()) return;
        std::shared_ptr<Zip> zip;
        try {
            zip = ZipManager::GetZip(archives[i], kZipRecover | kZipWritable);
        } catch (const Zip::BusyException&) {
            // Another launcher on the shared folder writes it: left for a later clean-up.
            // Its entries count as unseen, so a copy elsewhere is kept rather than lost.
            progress->AddDone(sizes[i]);
            continue;
        } catch (const Zip::UnsupportedException&) {
            // Not to be held whole (a zip64 archive of another tool): left as it is.
            progress->AddDone(sizes[i]);
            continue;
        }
        // With no descriptor at all every entry would look undescribed: none is removed then.
        // An archive left without entries (or found without any) is removed by its flush.
        if (!map->empty()) {
            const std::vector<ZipEntry> entries = zip->GetEntries();
            const auto chosen = ChosenCopies(entries, *map);
            for (const ZipEntry& e : entries) {
                // By its place: a copy of a name in one archive other than the chosen one goes.
                if (NotChosen(chosen, e)) {
                    zip->RemoveEntryAt(e.name, e.localHeaderOffset);
                    continue;
                }
                const auto described = map->find(e.name);
                const bool first = unseen.erase(e.name) > 0;
                if (described == map->end() || !first || described->second.planetIds.empty())
                    zip->RemoveEntryAt(e.name, e.localHeaderOffset);
            }
        }
        if (zip->FreeSpaceAtLeast(kCompactionThreshold)) {
            const std::uint64_t before = progress->GetDone();
            zip->Compact(job);
            progress->SetDone(before + sizes[i]);
        } else {
            progress->AddDone(sizes[i]);
        }
    }
    if (!job->IsAborted()) job->Complete();
}

void ContentDriver::RepairPak(const std::shared_ptr<ThreadJob>& job, const std::string& archivePath) {
    if (!job) FatalError("RepairPak without a job");
    // The repair's own object, opened with recovery and offset checks.
    ZipManager::ReleaseHeldArchives();
    try {
        const auto zip = ZipManager::GetZip(archivePath, kZipRecover | kZipWritable | kZipCheckOffsets);
        zip->Verify(kZipRemoveBad | kZipCheckLocalHeaders, {}, {}, job);
        if (!zip->IsModified()) zip->Verify(kZipRemoveBad | kZipCheckCrc | kZipCheckLocalHeaders, {}, {}, job);
    } catch (const Zip::UnsupportedException&) {
        // Damaged, and holding more entries than a directory counts: the recovery cannot rebuild
        // it whole, and left in place (its end record unreadable) it would be taken again as a
        // download's target. It goes whole, as the clean-up removes what no descriptor names.
        const FileFolder folder = FileFolder::Holding(ToNativePath(archivePath));
        if (!folder.IsOpen() || folder.Unlink(folder.Name()) != 0) throw;
    }
    // Also when nothing was removed: a recovery at opening leaves the archive flushed and no
    // longer modified, and what it dropped must be fetched again.
    scanned_.store(false);
    job->Complete();
}

}  // namespace Vel::ContentDownload
