#pragma once
// The write thread's view of each group's ".pak" archives and the room left in them, kept for
// one flush cycle, so that the choice of the archive for a new entry costs no file-system call
// per entry and does not grow with the archives the group has filled already.
//
// Contract:
// - Choose makes the choice FindPakWithRoom makes: the first archive in number order that is not
//   busy, whose size plus the entry's stays below kPakSizeLimit and which holds fewer than
//   kZipMaxEntries entries; otherwise the free name with the lowest number, which joins the list.
//   GetFreePakPath's exception (all 99 names taken) passes out.
// - The disk is read at most once per batch for an archive the choice passes over: a group is
//   listed (plain files only) the first time a cycle asks for it; an archive's size (lstat,
//   never through a link) and entry count (its end record) are read the first time a batch's
//   choice looks at it. Within the batch, Wrote adds each entry's extent to its archive's size.
//   An archive the writer holds gives its entry count through heldCount, never from the file.
// - An archive the writer does not hold is read again right before it is chosen, whatever
//   the batch read of it (its open reads it anyway): one another launcher filled, or made a
//   link of, meanwhile is seen as it is now and passed over. One another launcher holds fails
//   its open (BusyException), and the caller marks it Busy.
// - An archive found full (at the size limit or with every entry taken), busy or gone stays so
//   for the object's life and is passed over without a look. Archives only fill while the
//   writer holds them; room another launcher frees waits for the next cycle.
// - Not thread-safe: it belongs to the write thread's cycle. No locks.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Vel::ContentDownload {

class ArchiveRooms {
public:
    // The entry count of an archive the caller holds open; none for one it does not.
    using HeldCount = std::function<std::optional<std::uint32_t>(const std::string& path)>;

    // The next batch of entries: what was read of the archives goes stale.
    void BeginBatch() noexcept { ++batch_; }
    // The archive for an entry of entrySize stored bytes named contentPath, in contentFolder
    // (ending in '/').
    std::string Choose(const std::string& contentFolder, std::string_view contentPath, std::uint32_t entrySize,
                       const HeldCount& heldCount);
    // The entry contentPath, of that stored size, went into the archive at path.
    void Wrote(const std::string& path, std::string_view contentPath, std::uint32_t storedSize);
    // Another process holds the archive at path, chosen for contentPath: full for the rest of
    // the object's life.
    void Busy(const std::string& path, std::string_view contentPath);

private:
    struct Room {
        std::string path;
        std::uint64_t size = 0;
        std::uint32_t count = 0;
        std::uint64_t readInBatch = 0;  // 0: never read
        bool closed = false;            // full, busy or gone
    };
    struct Group {
        std::vector<Room> rooms;  // in number order
        std::size_t open = 0;     // every room before it is closed
    };

    void Read(Room& room, const HeldCount& heldCount) const;
    Room* Find(const std::string& path, std::string_view contentPath);

    std::map<std::string, Group> groups_;
    std::uint64_t batch_ = 1;
};

}  // namespace Vel::ContentDownload
