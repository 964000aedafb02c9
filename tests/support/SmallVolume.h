#pragma once
// A file durability for tests that stands in for a volume with little room: the files may grow
// by the room given, in all; a write, truncation or vector write that would grow a file beyond
// it fails with ENOSPC and writes nothing, while writes in place always pass. Truncations and
// removals (also of a file replaced by a rename) give the room back. StatVolume reports the room
// in blocks of one byte, so figures derived from it are exact. `beforeEntry` runs before each
// entry write (a vector write) with the entry's name, on the writing thread, before the room is
// looked at. With FailEveryWrite, any write fails so, also one in place.
//
// Contract:
// - The room and the least room seen are guarded by one mutex: any thread may write through it
//   and any thread may change the room (a test's question handler frees room while the writer
//   waits).
// - TakeLeastRoom gives the least room there has been since the last call (or since the room
//   was last set) and starts counting afresh from the room now.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

#include "platform/FileDurability.h"

namespace Vel::Test {

class SmallVolume : public Platform::FileDurability {
public:
    std::function<void(const std::string& name)> beforeEntry;

    void SetRoom(std::int64_t bytes) {
        std::lock_guard lock(mutex_);
        room_ = bytes;
        least_ = room_;
    }
    void AddRoom(std::int64_t bytes) {
        std::lock_guard lock(mutex_);
        room_ += bytes;
    }
    std::int64_t Room() {
        std::lock_guard lock(mutex_);
        return room_;
    }
    std::int64_t TakeLeastRoom() {
        std::lock_guard lock(mutex_);
        return std::exchange(least_, room_);
    }
    void FailEveryWrite(bool fail) { failEvery_ = fail; }

    ssize_t WriteAt(int fd, const void* data, size_t length, off_t offset) override {
        return Grow(fd, offset + static_cast<off_t>(length),
                    [&] { return FileDurability::WriteAt(fd, data, length, offset); });
    }
    ssize_t WriteVectorAt(int fd, const iovec* parts, int count, off_t offset) override {
        if (beforeEntry && count > 0 && parts[0].iov_len >= 30) {
            // The local header and the name.
            const auto* header = static_cast<const char*>(parts[0].iov_base);
            beforeEntry(std::string(header + 30, parts[0].iov_len - 30));
        }
        off_t end = offset;
        for (int i = 0; i < count; ++i) end += static_cast<off_t>(parts[i].iov_len);
        return Grow(fd, end, [&] { return FileDurability::WriteVectorAt(fd, parts, count, offset); });
    }
    ssize_t Write(int fd, const void* data, size_t length) override {
        const off_t end = ::lseek(fd, 0, SEEK_CUR) + static_cast<off_t>(length);
        return Grow(fd, end, [&] { return FileDurability::Write(fd, data, length); });
    }
    int Truncate(int fd, off_t length) override {
        return static_cast<int>(Grow(fd, length, [&] { return FileDurability::Truncate(fd, length); }));
    }
    int Rename(const char* from, const char* to) override {
        std::lock_guard lock(mutex_);
        const off_t replaced = SizeOf(AT_FDCWD, to);
        const int result = FileDurability::Rename(from, to);
        if (result == 0) room_ += replaced;
        return result;
    }
    int RenameAt(int fromFolder, const char* from, int toFolder, const char* to) override {
        std::lock_guard lock(mutex_);
        const off_t replaced = SizeOf(toFolder, to);
        const int result = FileDurability::RenameAt(fromFolder, from, toFolder, to);
        if (result == 0) room_ += replaced;
        return result;
    }
    int Unlink(const char* path) override { return UnlinkAt(AT_FDCWD, path); }
    int UnlinkAt(int folder, const char* name) override {
        std::lock_guard lock(mutex_);
        const off_t removed = SizeOf(folder, name);
        const int result = FileDurability::UnlinkAt(folder, name);
        if (result == 0) room_ += removed;
        return result;
    }
    int StatVolume(const char* /*path*/, struct statvfs* out) override {
        std::lock_guard lock(mutex_);
        *out = {};
        out->f_bsize = out->f_frsize = 1;
        out->f_bavail = out->f_bfree = static_cast<fsblkcnt_t>(std::max<std::int64_t>(room_, 0));
        return 0;
    }

private:
    static off_t SizeOf(int folder, const char* name) {
        struct stat st {};
        return ::fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) == 0 ? st.st_size : 0;
    }
    template <typename Op>
    ssize_t Grow(int fd, off_t end, Op op) {
        std::lock_guard lock(mutex_);
        struct stat st {};
        if (::fstat(fd, &st) != 0) return -1;
        if (failEvery_ || (end > st.st_size && end - st.st_size > room_)) {
            errno = ENOSPC;
            return -1;
        }
        const ssize_t result = op();
        struct stat after {};
        if (result >= 0 && ::fstat(fd, &after) == 0) room_ -= after.st_size - st.st_size;
        least_ = std::min(least_, room_);
        return result;
    }

    std::mutex mutex_;
    std::int64_t room_ = std::int64_t{1} << 40;
    std::int64_t least_ = room_;
    std::atomic<bool> failEvery_{false};
};

}  // namespace Vel::Test
