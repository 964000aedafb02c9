/*
 * Each FileDurability method passes its arguments to the matching system call and returns its
 * result untouched. Current reads an atomic pointer and uses one static real instance when nothing
 * is installed there. ScopedFileDurability swaps its replacement into that pointer and puts the
 * earlier one back when it ends.
 */
#include "platform/FileDurability.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>

namespace Vel::Platform {

namespace {

FileDurability& RealCalls() {
    static FileDurability real;
    return real;
}

std::atomic<FileDurability*> g_current{nullptr};

}  // namespace

ssize_t FileDurability::WriteAt(int fd, const void* data, size_t length, off_t offset) {
    return ::pwrite(fd, data, length, offset);
}

ssize_t FileDurability::WriteVectorAt(int fd, const iovec* parts, int count, off_t offset) {
    return ::pwritev(fd, parts, count, offset);
}

ssize_t FileDurability::Write(int fd, const void* data, size_t length) { return ::write(fd, data, length); }

int FileDurability::Sync(int fd) { return ::fsync(fd); }

int FileDurability::Truncate(int fd, off_t length) { return ::ftruncate(fd, length); }

int FileDurability::Rename(const char* from, const char* to) { return ::rename(from, to); }

int FileDurability::RenameAt(int fromFolder, const char* from, int toFolder, const char* to) {
    return ::renameat(fromFolder, from, toFolder, to);
}

int FileDurability::Unlink(const char* path) { return ::unlink(path); }

int FileDurability::StatVolume(const char* path, struct statvfs* out) { return ::statvfs(path, out); }
int FileDurability::UnlinkAt(int folder, const char* name) { return ::unlinkat(folder, name, 0); }

int FileDurability::Chmod(int fd, mode_t mode) { return ::fchmod(fd, mode); }

int FileDurability::Chown(int fd, uid_t uid, gid_t gid) { return ::fchown(fd, uid, gid); }

FileDurability& FileDurability::Current() {
    // Acquire pairs with the release of install and restore, so the installed object is seen
    // whole.
    FileDurability* installed = g_current.load(std::memory_order_acquire);
    return installed ? *installed : RealCalls();
}

ScopedFileDurability::ScopedFileDurability(FileDurability& replacement)
    : previous_(g_current.exchange(&replacement, std::memory_order_acq_rel)) {}

// Puts back the pointer seen at install, so scopes must end in reverse order: with A then B
// installed, ending B restores A.
ScopedFileDurability::~ScopedFileDurability() { g_current.store(previous_, std::memory_order_release); }

}  // namespace Vel::Platform
