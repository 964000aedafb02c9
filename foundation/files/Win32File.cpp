/*
 * Carries an open given in the header's access and creation codes onto POSIX open, with one
 * descriptor per object. Open closes any earlier descriptor, turns access and creation into open
 * flags, refuses folders and, for open-always, moves to the end. Read, Write, Seek and Truncate
 * then work through that descriptor. Every failure records errno as the thread's last system error
 * through Fail, which always returns false.
 */
#include "foundation/files/Win32File.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "foundation/files/Paths.h"
#include "platform/LastError.h"

namespace {

std::string SystemForm(const std::string& path) {
    std::string s(path);
    for (char& c : s)
        if (c == '\\') c = '/';
    return s;
}

bool Fail() {
    Vel::Platform::SetLastErrorFromErrno();
    return false;
}

}  // namespace

Win32File::Win32File(std::string path, unsigned access, unsigned share, unsigned creation, unsigned attributes)
    : path_(std::move(path)) {
    Open(access, share, creation, attributes);
}

Win32File::~Win32File() { Close(); }

// Closing first means reopening a live object never keeps its old descriptor.
bool Win32File::Open(unsigned access, unsigned /*share*/, unsigned creation, unsigned attributes) {
    Close();
    int flags = O_CLOEXEC;
    // Neither bit gives a read-only open, e.g. access 0 for a size query.
    if ((access & kRead) && (access & kWrite))
        flags |= O_RDWR;
    else if (access & kWrite)
        flags |= O_WRONLY;
    else
        flags |= O_RDONLY;
    switch (creation) {
        case kCreateNew: flags |= O_CREAT | O_EXCL; break;
        case kCreateAlways: flags |= O_CREAT | O_TRUNC; break;
        case kOpenExisting: break;
        case kOpenAlways: flags |= O_CREAT; break;
        case kTruncateExisting: flags |= O_TRUNC; break;
        default: errno = EINVAL; return Fail();
    }
    // A file opened to be written or made is never reached through a link: someone else may
    // have planted one under the name.
    if ((access & kWrite) || (flags & (O_CREAT | O_TRUNC))) flags |= O_NOFOLLOW;
    // The mode counts only when O_CREAT makes the file, and the umask still applies. A new 0444
    // file is still writable through this descriptor when it was opened for writing.
    const mode_t mode = (attributes & kAttributeReadOnly) ? 0444 : 0666;
    int fd;
    do {
        fd = ::open(SystemForm(path_).c_str(), flags, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return Fail();
    fd_ = fd;
    // POSIX opens a folder read-only; it is not a file, whatever the access asked.
    struct stat st;
    // A failing fstat is not treated as an error; only a confirmed folder is refused.
    if (::fstat(fd_, &st) == 0 && S_ISDIR(st.st_mode)) {
        Close();
        errno = EISDIR;
        return Fail();
    }
    // The position moves to the end once, at open, not before each write; a later Seek moves away
    // from the end.
    if (creation == kOpenAlways && ::lseek(fd_, 0, SEEK_END) < 0) {
        const int saved = errno;
        Close();
        errno = saved;
        return Fail();
    }
    return true;
}

bool Win32File::Close() {
    if (fd_ < 0) return true;
    const int rc = ::close(fd_);
    fd_ = -1;
    // An EINTR from close counts as success; fd_ is already -1 either way.
    return rc == 0 || errno == EINTR || Fail();
}

bool Win32File::Read(std::string& out, std::size_t n) {
    // out is resized before any check, so on failure it still holds n bytes, those past its old
    // size NUL.
    out.resize(n);
    if (fd_ < 0) {
        errno = EBADF;
        return Fail();
    }
    std::size_t done = 0;
    while (done < n) {
        const ssize_t r = ::read(fd_, out.data() + done, n - done);
        if (r < 0) {
            if (errno == EINTR) continue;
            return Fail();
        }
        // End of file; e.g. n = 10 on a 6-byte file reads 6, then fails with EIO.
        if (r == 0) break;
        done += static_cast<std::size_t>(r);
    }
    if (done != n) {
        Vel::Platform::SetLastError(EIO);
        return false;
    }
    return true;
}

bool Win32File::Write(const void* data, std::size_t n) {
    if (fd_ < 0) {
        errno = EBADF;
        return Fail();
    }
    const char* p = static_cast<const char*>(data);
    std::size_t done = 0;
    while (done < n) {
        // write may take fewer bytes than asked, so the loop goes on from the offset reached.
        const ssize_t w = ::write(fd_, p + done, n - done);
        if (w < 0) {
            if (errno == EINTR) continue;
            return Fail();
        }
        done += static_cast<std::size_t>(w);
    }
    return true;
}

bool Win32File::Seek(std::int32_t offset) {
    // Only non-negative 32-bit offsets, so the furthest position is 2^31 - 1.
    if (offset < 0) {
        errno = EINVAL;
        return Fail();
    }
    return ::lseek(fd_, offset, SEEK_SET) >= 0 || Fail();
}

bool Win32File::Truncate() {
    // The file is cut at the current position; e.g. Seek(100) on a 500-byte file leaves 100 bytes.
    const off_t pos = ::lseek(fd_, 0, SEEK_CUR);
    if (pos < 0) return Fail();
    return ::ftruncate(fd_, pos) == 0 || Fail();
}

std::uint32_t Win32File::GetSize() const {
    struct stat st;
    if (fd_ < 0 || ::fstat(fd_, &st) != 0) {
        Fail();
        return 0;
    }
    // E.g. a size of 4 GiB + 5 bytes reports 5.
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(st.st_size) & 0xFFFFFFFFu);
}

// Acts on path_ whether or not the object is open.
bool Win32File::Delete() { return TryDeleteFile(path_); }
