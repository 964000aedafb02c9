/*
 * Writes bytes to a freshly made temporary in a folder, then renames it over the target name, so
 * that name holds either its old content or all the new bytes. Any failure removes the temporary
 * and returns the failing step, with errno set to that step's error; durable mode syncs the file
 * before the rename and the folder after.
 */
#include "platform/AtomicFileWrite.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "platform/FileDurability.h"

namespace Vel::Platform {

namespace {

// Loops over partial writes and retries on EINTR; a write of zero bytes counts as a full disk
// (ENOSPC) so the caller still gets a cause.
bool WriteAll(FileDurability& disk, int fd, std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = disk.Write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = ENOSPC;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

AtomicWriteFailure WriteFileAtomically(int folder, const std::string& name, const std::string& temporaryName,
                                       std::string_view bytes, const AtomicWriteOptions& options) {
    FileDurability& disk = FileDurability::Current();
    const auto make = [&] {
        int fd;
        do {
            fd = ::openat(folder, temporaryName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          options.mode);
        } while (fd < 0 && errno == EINTR);
        return fd;
    };
    // Made afresh, never opened through what a killed run or another process left at that
    // name (a link above all): that is removed and the temporary made once more.
    int fd = make();
    if (fd < 0 && errno == EEXIST) {
        // A temporary that vanished meanwhile (ENOENT) is no failure here; the second open
        // decides.
        if (disk.UnlinkAt(folder, temporaryName.c_str()) != 0 && errno != ENOENT) return AtomicWriteFailure::kMake;
        fd = make();
    }
    if (fd < 0) return AtomicWriteFailure::kMake;

    AtomicWriteFailure failure = AtomicWriteFailure::kNone;
    if (options.prepare && !options.prepare(fd))
        failure = AtomicWriteFailure::kMake;
    else if (!WriteAll(disk, fd, bytes) || (options.durable && disk.Sync(fd) != 0) ||
             (options.written != nullptr && ::fstat(fd, options.written) != 0))
        failure = AtomicWriteFailure::kWrite;
    // Saved before close, which may overwrite errno; a close error counts only when every earlier
    // step worked.
    int error = failure == AtomicWriteFailure::kNone ? 0 : errno;
    if (::close(fd) != 0 && failure == AtomicWriteFailure::kNone) {
        error = errno;
        failure = AtomicWriteFailure::kWrite;
    }
    if (failure == AtomicWriteFailure::kNone &&
        disk.RenameAt(folder, temporaryName.c_str(), folder, name.c_str()) != 0) {
        error = errno;
        failure = AtomicWriteFailure::kRename;
    }
    if (failure != AtomicWriteFailure::kNone) {
        // The unlink may change errno, so the saved error is put back after it.
        disk.UnlinkAt(folder, temporaryName.c_str());
        errno = error;
        return failure;
    }
    // Syncing the folder makes the rename itself last; its result is not checked.
    if (options.durable) disk.Sync(folder);
    return AtomicWriteFailure::kNone;
}

}  // namespace Vel::Platform
