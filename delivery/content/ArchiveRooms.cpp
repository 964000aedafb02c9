#include "delivery/content/ArchiveRooms.h"

#include <sys/stat.h>

#include <algorithm>

#include "delivery/archive/Zip.h"
#include "foundation/data/PakNames.h"
#include "foundation/data/ZipEndRecord.h"

namespace Vel::ContentDownload {

std::string ArchiveRooms::Choose(const std::string& contentFolder, std::string_view contentPath,
                                 std::uint32_t entrySize, const HeldCount& heldCount) {
    const std::string group = PakGroupOf(contentPath);
    auto [at, listed] = groups_.try_emplace(group);
    Group& g = at->second;
    if (listed)
        for (auto& name : FindPakFiles(contentFolder, group)) g.rooms.push_back({contentFolder + name});

    for (std::size_t i = g.open; i < g.rooms.size(); ++i) {
        Room& room = g.rooms[i];
        if (!room.closed) {
            const std::optional<std::uint32_t> held = heldCount(room.path);
            const bool stale = room.readInBatch != batch_;
            if (stale) Read(room, heldCount);
            if (held) room.count = *held;
            room.closed = room.closed || room.count >= kZipMaxEntries || room.size >= kPakSizeLimit;
            if (!room.closed && !held && !stale && room.size + entrySize < kPakSizeLimit) {
                // About to be chosen, and nobody here holds it: another launcher may have filled
                // it since this batch read it. Read again (its open reads it anyway).
                Read(room, heldCount);
                room.closed = room.closed || room.count >= kZipMaxEntries || room.size >= kPakSizeLimit;
            }
        }
        if (room.closed) {
            if (i == g.open) ++g.open;
            continue;
        }
        if (room.size + entrySize < kPakSizeLimit) return room.path;
    }

    // None has room: a new archive, under the lowest name nothing holds now.
    std::string path = GetFreePakPath(contentFolder, group);
    Room fresh{path, 0, 0, batch_, false};
    const auto place = std::lower_bound(g.rooms.begin(), g.rooms.end(), path,
                                        [](const Room& r, const std::string& p) { return r.path < p; });
    const auto index = static_cast<std::size_t>(place - g.rooms.begin());
    if (place != g.rooms.end() && place->path == path)
        *place = std::move(fresh);  // gone since it was listed, and taken again
    else
        g.rooms.insert(place, std::move(fresh));
    g.open = std::min(g.open, index);
    return path;
}

void ArchiveRooms::Read(Room& room, const HeldCount& heldCount) const {
    room.readInBatch = batch_;
    struct stat st {};
    if (::lstat(room.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        room.closed = true;  // gone, or a link in its place: no archive of ours
        return;
    }
    room.size = static_cast<std::uint64_t>(st.st_size);
    if (heldCount(room.path)) return;  // counted by the open archive
    std::uint32_t count = 0;
    // An unreadable end record counts as none: opening the archive decides.
    room.count = ReadZipEntryCount(room.path, count) ? count : 0;
}

ArchiveRooms::Room* ArchiveRooms::Find(const std::string& path, std::string_view contentPath) {
    const auto at = groups_.find(PakGroupOf(contentPath));
    if (at == groups_.end()) return nullptr;
    auto& rooms = at->second.rooms;
    const auto place = std::lower_bound(rooms.begin(), rooms.end(), path,
                                        [](const Room& r, const std::string& p) { return r.path < p; });
    return place != rooms.end() && place->path == path ? &*place : nullptr;
}

void ArchiveRooms::Wrote(const std::string& path, std::string_view contentPath, std::uint32_t storedSize) {
    // Until the next batch reads its size again: the entry went to the end (a free gap it took
    // instead leaves the file smaller than this says, never larger).
    if (Room* room = Find(path, contentPath))
        room->size += std::uint64_t{kZipLocalHeaderSize} + contentPath.size() + storedSize;
}

void ArchiveRooms::Busy(const std::string& path, std::string_view contentPath) {
    if (Room* room = Find(path, contentPath)) room->closed = true;
}

}  // namespace Vel::ContentDownload
