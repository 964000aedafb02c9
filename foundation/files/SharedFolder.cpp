/*
 * Publishes the shared folder and reaches folders by descriptor, so that nothing below the shared
 * folder is followed through a link. SplitBelowShared decides whether a path lies below the
 * published folder and splits off the elements under it. OpenTrusted opens that top part by its
 * path, making it when asked. Descend then walks each remaining element with openat and
 * O_NOFOLLOW, closing each parent as it goes. The FileFolder factories combine these steps, and
 * FileFolder's operations act on one name relative to the descriptor reached. The published text
 * is a global guarded by a mutex and copied out on every read.
 */
#include "foundation/files/SharedFolder.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "foundation/files/Paths.h"

namespace {

std::mutex g_lock;
std::string g_shared;

std::string SystemForm(std::string_view path) {
    std::string s(path);
    std::replace(s.begin(), s.end(), '\\', '/');
    return s;
}

// Splits path into the shared folder and the elements below it; false when it does not lie
// below the shared folder.
bool SplitBelowShared(std::string_view path, std::string& root, std::vector<std::string>& below) {
    // Read once as a copy, so a concurrent SetSharedFolder cannot change it in the middle of the
    // split.
    std::string shared = GetSharedFolder();
    if (shared.empty() || path.empty()) return false;
    std::string p(path);
    // Only a mixed pair is made absolute. E.g. shared "/srv/pub/" and path "data/x" with working
    // folder "/srv/pub" compare as elements srv,pub against srv,pub,data,x, leaving below =
    // data,x.
    if (IsAbsolutePath(p) != IsAbsolutePath(shared)) {
        if (IsAbsolutePath(p))
            shared = MakeAbsolutePath(shared);
        else
            p = MakeAbsolutePath(p);
    }
    const std::vector<std::string> top = PathElements(shared);
    std::vector<std::string> all = PathElements(p);
    // Needs strictly more elements than the shared folder, so the shared folder itself is not
    // below it and below is never empty; Holding relies on that for below.back(). Elements compare
    // case-sensitively.
    if (all.size() <= top.size() || !std::equal(top.begin(), top.end(), all.begin())) return false;
    root = std::move(shared);
    below.assign(std::make_move_iterator(all.begin() + static_cast<std::ptrdiff_t>(top.size())),
                 std::make_move_iterator(all.end()));
    return true;
}

// The trusted part, opened as its path says (links followed); made with its parents when asked.
int OpenTrusted(const std::string& root, bool create) {
    // An empty root means the working folder.
    const std::string folder = root.empty() ? std::string(".") : SystemForm(root);
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Only a missing folder leads to creation. create_directories follows links in the trusted
    // part, and its error code is carried into errno for the caller.
    if (fd < 0 && errno == ENOENT && create) {
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        if (ec) {
            errno = ec.value();
            return -1;
        }
        fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    return fd;
}

// Walks down from the open folder fd (which it takes over) through count elements, none of them
// followed if it is a link. The folder reached, or -1 with errno.
int Descend(int fd, const std::vector<std::string>& elements, std::size_t count, bool create) {
    // Stops as soon as an open fails, leaving fd at -1. An fd already at -1 skips the loop and
    // keeps OpenTrusted's errno. With count 0 the incoming fd is returned as it is.
    for (std::size_t i = 0; i < count && fd >= 0; ++i) {
        const std::string& e = elements[i];
        int next = -1;
        if (e == "..") {
            errno = EINVAL;  // back above the shared folder: not a path of ours
        } else {
            next = ::openat(fd, e.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (next < 0 && errno == ENOENT && create) {
                // Made here or by someone else meanwhile; either way it is opened without
                // following, so a link that won the race still fails.
                if (::mkdirat(fd, e.c_str(), 0777) == 0 || errno == EEXIST)
                    next = ::openat(fd, e.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            }
        }
        // errno is kept across close, so the caller sees the openat or mkdirat failure and not
        // close's.
        const int saved = errno;
        ::close(fd);
        errno = saved;
        fd = next;
    }
    return fd;
}

}  // namespace

void SetSharedFolder(std::string folder) {
    std::lock_guard lock(g_lock);
    g_shared = std::move(folder);
}

std::string GetSharedFolder() {
    std::lock_guard lock(g_lock);
    return g_shared;
}

bool LiesBelowSharedFolder(std::string_view path) {
    std::string root;
    std::vector<std::string> below;
    return SplitBelowShared(path, root, below);
}

FileFolder FileFolder::Holding(std::string_view path, bool create) {
    std::string root;
    std::vector<std::string> below;
    if (SplitBelowShared(path, root, below)) {
        // Only the folders before the last element are walked; the last element is the name
        // operations act on.
        std::string name = below.back();
        if (name == "..") return FileFolder(-1, EINVAL, std::move(name));
        const int fd = Descend(OpenTrusted(root, create), below, below.size() - 1, create);
        return FileFolder(fd, fd < 0 ? errno : 0, std::move(name));
    }
    // Not below the shared folder: the folder that holds the last element is trusted.
    std::string s = SystemForm(path);
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    const auto slash = s.find_last_of('/');
    std::string name = slash == std::string::npos ? s : s.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") return FileFolder(-1, EINVAL, std::move(name));
    const std::string folder = slash == std::string::npos ? std::string(".")
                               : slash == 0               ? std::string("/")
                                                          : s.substr(0, slash);
    const int fd = OpenTrusted(folder, create);
    return FileFolder(fd, fd < 0 ? errno : 0, std::move(name));
}

FileFolder FileFolder::Of(std::string_view folder, bool create) {
    std::string root;
    std::vector<std::string> below;
    // Below the shared folder, every element is walked without following; otherwise the whole
    // folder is opened by its path.
    const int fd = SplitBelowShared(folder, root, below)
                       ? Descend(OpenTrusted(root, create), below, below.size(), create)
                       : OpenTrusted(std::string(folder), create);
    return FileFolder(fd, fd < 0 ? errno : 0, {});
}

FileFolder FileFolder::Below(std::string_view root, std::string_view below, bool create) {
    // Walks below whatever the published folder is; a ".." in it fails with EINVAL as it does
    // under the shared folder.
    const std::vector<std::string> elements = PathElements(below);
    const int fd = Descend(OpenTrusted(std::string(root), create), elements, elements.size(), create);
    return FileFolder(fd, fd < 0 ? errno : 0, {});
}

// The moved-from object keeps -1, so its destructor closes nothing.
FileFolder::FileFolder(FileFolder&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), error_(other.error_), name_(std::move(other.name_)) {}

FileFolder& FileFolder::operator=(FileFolder&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        error_ = other.error_;
        name_ = std::move(other.name_);
    }
    return *this;
}

FileFolder::~FileFolder() {
    if (fd_ >= 0) ::close(fd_);
}

// Afterwards IsOpen is false and Error keeps its old value, 0 after a good walk, so Open then
// reports EBADF.
int FileFolder::Release() noexcept { return std::exchange(fd_, -1); }

int FileFolder::Open(const std::string& name, int flags, mode_t mode) const {
    if (fd_ < 0) {
        errno = error_ != 0 ? error_ : EBADF;
        return -1;
    }
    int fd;
    do {
        // O_NOFOLLOW is added whatever flags the caller passed, so a link under the name always
        // fails.
        fd = ::openat(fd_, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

bool FileFolder::Stat(const std::string& name, struct stat& st) const {
    if (fd_ < 0) {
        errno = error_ != 0 ? error_ : EBADF;
        return false;
    }
    return ::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

int FileFolder::Unlink(const std::string& name) const {
    if (fd_ < 0) {
        errno = error_ != 0 ? error_ : EBADF;
        return -1;
    }
    // Flags are 0, so a folder under the name is not removed.
    return ::unlinkat(fd_, name.c_str(), 0);
}
