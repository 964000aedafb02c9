/*
 * Path texts, file system queries and removal, and known folders for a POSIX system. Path helpers
 * work on strings alone, reading '\' as '/' through SystemForm before a path reaches the system.
 * The removal functions open each folder on the way down by descriptor with O_NOFOLLOW:
 * OpenParentNoFollow yields the parent and leaf, RemoveContents empties a folder depth first, and
 * RemovePath or UnlinkNoFollow removes the leaf. Failures go into the platform's last error, and
 * the throwing variants then raise Vel::Exception or Vel::FileException.
 */
#include "foundation/files/Paths.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "foundation/core/Exception.h"
#include "foundation/files/SharedFolder.h"
#include "platform/Environment.h"
#include "platform/LastError.h"

namespace fs = std::filesystem;

namespace {

bool IsSeparator(char c) { return c == '/' || c == '\\'; }
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// The path the system is handed: '\' read as '/'.
std::string SystemForm(std::string_view path) {
    std::string s(path);
    for (char& c : s)
        if (c == '\\') c = '/';
    return s;
}

// Elements of a path after lexical resolution of "." and ".."; a leading '/' is kept as
// the element "/".
std::vector<std::string> LexicalElements(std::string_view path) {
    std::vector<std::string> out;
    std::string s = SystemForm(path);
    if (!s.empty() && s[0] == '/') out.emplace_back("/");
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t j = s.find('/', i);
        if (j == std::string::npos) j = s.size();
        std::string e = s.substr(i, j - i);
        i = j + 1;
        if (e.empty() || e == ".") continue;
        if (e == "..") {
            if (!out.empty() && out.back() != "/" && out.back() != "..") {
                out.pop_back();
                continue;
            }
            if (!out.empty() && out.back() == "/") continue;  // "/.." is "/"
        }
        out.push_back(std::move(e));
    }
    return out;
}

// Converts to 100 ns ticks counted from 1601. Example: tv_sec 0 becomes 11644473600 seconds, which
// is 116444736000000000 ticks. A time before 1601 gives 0 instead of wrapping the unsigned result.
std::uint64_t ToTicks1601(const struct statx_timestamp& t) {
    constexpr std::int64_t kEpochDifference = 11644473600LL;  // seconds from 1601 to 1970
    const std::int64_t seconds = t.tv_sec + kEpochDifference;
    if (seconds < 0) return 0;
    return static_cast<std::uint64_t>(seconds) * 10000000ULL + t.tv_nsec / 100;
}

std::string WithSlashOrEmpty(std::string s) {
    if (!s.empty()) EnsureTrailingSlash(s);
    return s;
}

}  // namespace

// ---- Path texts -------------------------------------------------------------------------

std::string NormalizePath(std::string_view path) {
    // Trims blanks at both ends, turns either separator into '/', collapses each run of separators
    // into one and lowercases ASCII letters only. Example: "  C:\Dir\\x " becomes "c:/dir/x".
    std::size_t b = 0, e = path.size();
    while (b < e && IsBlank(path[b])) ++b;
    while (e > b && IsBlank(path[e - 1])) --e;
    std::string out;
    out.reserve(e - b);
    for (std::size_t i = b; i < e; ++i) {
        char c = path[i];
        if (IsSeparator(c)) {
            if (!out.empty() && out.back() == '/') continue;
            out.push_back('/');
        } else {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            out.push_back(c);
        }
    }
    return out;
}

// The slash is added before normalisation, so a trailing '\' also ends as one '/'.
std::string NormalizeDirectoryPath(std::string_view path) { return NormalizePath(WithTrailingSlash(path)); }

std::string WithTrailingSlash(std::string_view path) {
    std::string s(path);
    EnsureTrailingSlash(s);
    return s;
}

void EnsureTrailingSlash(std::string& path) {
    // An empty path stays empty. A path that already ends in either separator is left alone.
    if (!path.empty() && !IsSeparator(path.back())) path.push_back('/');
}

std::string WithoutTrailingSeparator(std::string_view path) {
    std::string s(path);
    StripTrailingSeparator(s);
    return s;
}

void StripTrailingSeparator(std::string& path) {
    // Removes one separator at most, so "a//" becomes "a/".
    if (!path.empty() && IsSeparator(path.back())) path.pop_back();
}

std::string ToNativePath(std::string_view path) {
    std::string s = SystemForm(path);
    // Drops one trailing slash but keeps a lone "/", which still names the root.
    if (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

std::string JoinPath(std::string_view folder, std::string_view name) {
    // An empty folder yields the name alone, with no leading slash.
    if (folder.empty()) return std::string(name);
    return WithTrailingSlash(folder) + std::string(name);
}

std::string GetFileName(std::string_view path) {
    const auto pos = path.find_last_of("/\\");
    if (pos == std::string_view::npos) return std::string(path);
    return std::string(path.substr(pos + 1));
}

std::string GetDirectoryPart(std::string_view path) {
    if (path.find('.') == std::string_view::npos) return std::string(path);
    const auto pos = path.find_last_of("/\\");
    if (pos == std::string_view::npos) return {};
    return std::string(path.substr(0, pos + 1));
}

std::vector<std::string> PathElements(std::string_view path) {
    const std::string s = SystemForm(path);
    std::vector<std::string> out;
    // Unlike LexicalElements, this drops empty and "." elements but keeps "..", and keeps no
    // element for a leading '/'. Example: "/a/./b/" gives ["a", "b"].
    for (std::size_t i = 0; i < s.size();) {
        std::size_t j = s.find('/', i);
        if (j == std::string::npos) j = s.size();
        if (j > i && s.compare(i, j - i, ".") != 0) out.push_back(s.substr(i, j - i));
        i = j + 1;
    }
    return out;
}

std::string RemoveExtension(std::string_view path) {
    // A dot that lies before the last separator or ':' is part of a folder name, not an extension.
    // Example: "dir.v/file" is returned unchanged, while "a/b.txt" becomes "a/b".
    const auto dot = path.rfind('.');
    if (dot == std::string_view::npos) return std::string(path);
    const auto sep = path.find_last_of("/\\:");
    if (sep != std::string_view::npos && sep > dot) return std::string(path);
    return std::string(path.substr(0, dot));
}

std::string ReplaceExtension(std::string_view path, std::string_view extension) {
    std::string s = RemoveExtension(path);
    // An empty extension leaves the path with no extension and no trailing dot.
    if (!extension.empty()) {
        s.push_back('.');
        s.append(extension);
    }
    return s;
}

bool IsAbsolutePath(std::string_view path) { return !path.empty() && IsSeparator(path[0]); }

std::string MakeAbsolutePath(std::string_view path) {
    if (IsAbsolutePath(path)) return std::string(path);
    // The working folder is joined as it is, not normalised.
    return GetCurrentDir(true, false) + std::string(path);
}

std::string GetRootName(std::string_view) { return {}; }

// ---- File system ------------------------------------------------------------------------

bool FileExists(std::string_view path) {
    if (path.empty()) return true;
    // lstat does not follow a final link, so a link whose target is missing still counts as
    // present.
    struct stat st;
    if (::lstat(SystemForm(path).c_str(), &st) != 0) {
        Vel::Platform::SetLastErrorFromErrno();
        return false;
    }
    return true;
}

bool IsDirectory(std::string_view path) {
    std::error_code ec;
    return fs::is_directory(SystemForm(path), ec);
}

bool TryFileSize(std::string_view path, std::uint64_t& size) {
    struct stat st;
    // stat follows links, so a link reports its target's size.
    if (::stat(SystemForm(path).c_str(), &st) != 0) {
        Vel::Platform::SetLastErrorFromErrno();
        return false;
    }
    // A folder has no size of its own (the file system's block count is not one).
    size = S_ISDIR(st.st_mode) ? 0 : static_cast<std::uint64_t>(st.st_size);
    return true;
}

std::uint64_t FileSize(std::string_view path) {
    std::uint64_t size = 0;
    if (!TryFileSize(path, size)) throw Vel::Exception();
    return size;
}

bool GetFileCreationTime(std::string_view path, std::uint64_t& ticksSince1601) {
    struct statx sx;
    if (::statx(AT_FDCWD, ToNativePath(path).c_str(), 0, STATX_BTIME | STATX_MTIME, &sx) != 0) {
        Vel::Platform::SetLastErrorFromErrno();
        return false;
    }
    // File systems that do not report a birth time leave STATX_BTIME out of the mask, and the
    // modification time stands in for it.
    ticksSince1601 = (sx.stx_mask & STATX_BTIME) ? ToTicks1601(sx.stx_btime) : ToTicks1601(sx.stx_mtime);
    return true;
}

std::uint64_t DirectorySize(std::string_view folder) {
    std::uint64_t total = 0;
    std::error_code ec;
    // Folders that cannot be read are skipped. Any other error while walking ends the loop and
    // returns the total counted so far.
    fs::recursive_directory_iterator it(SystemForm(folder), fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        std::error_code fileEc;
        // A file whose type or size cannot be read adds nothing and does not stop the walk.
        if (!it->is_regular_file(fileEc)) continue;
        const auto size = it->file_size(fileEc);
        if (!fileEc) total += size;
    }
    return total;
}

bool EnsureParentDirectory(std::string_view path) {
    const std::string folder = SystemForm(GetDirectoryPart(path));
    if (folder.empty()) return true;
    std::error_code ec;
    // A folder that already exists counts as success without a create call. Otherwise
    // create_directories makes every missing level.
    if (fs::exists(folder, ec)) return true;
    fs::create_directories(folder, ec);
    if (ec) {
        Vel::Platform::SetLastError(static_cast<unsigned>(ec.value()));
        return false;
    }
    return true;
}

namespace {

// How deep RemovePath goes below the folder it removes; deeper trees are left and reported.
constexpr int kMaxRemoveDepth = 128;

// Closes a descriptor on every way out.
struct FdGuard {
    // -1 means no descriptor, so the destructor closes nothing.
    int fd = -1;
    explicit FdGuard(int f) : fd(f) {}
    FdGuard(const FdGuard&) = delete;
    FdGuard& operator=(const FdGuard&) = delete;
    ~FdGuard() {
        if (fd >= 0) ::close(fd);
    }
};

// A link that only root can have made (it is root's) is part of the system's own layout, such
// as a /home that points elsewhere, and is followed; any other link is not.
bool IsSystemLink(const struct stat& st) { return S_ISLNK(st.st_mode) && st.st_uid == 0; }

// Opens the folder that holds the path's last element by walking down from "/" (or the
// working folder, or the shared folder for a path below it) one element at a time, never
// through a link of anyone but root (below the shared folder: of anyone). The last element goes
// to leaf. -1 with errno set on failure: ELOOP when an element is a link,
// EINVAL when the path names no element that can be removed ("/", ".", "..").
int OpenParentNoFollow(std::string_view path, std::string& leaf) {
    // Below the shared folder the walk starts there: the folder the player chose is trusted as
    // it is (a linked disk among them), and no link below it is followed, root's or not.
    if (LiesBelowSharedFolder(path)) {
        // The shared-folder helper reports the leaf, the error and the descriptor itself. errno is
        // set from it so callers can read errno whenever the result is negative.
        FileFolder folder = FileFolder::Holding(path);
        leaf = folder.Name();
        errno = folder.Error();
        return folder.Release();
    }
    const std::string s = SystemForm(path);
    std::vector<std::string> elements = PathElements(s);
    // A path that ends in ".." would make the leaf a parent of the folder opened, so it is
    // refused.
    if (elements.empty() || elements.back() == "..") {
        errno = EINVAL;
        return -1;
    }
    leaf = elements.back();
    elements.pop_back();
    // The walk starts at "/" for an absolute path and at "." otherwise. When there are no elements
    // left this descriptor is returned as the parent.
    int fd = ::open(!s.empty() && s[0] == '/' ? "/" : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (const std::string& e : elements) {
        // The check covers both a failed first open and a failed step, so later elements are never
        // opened relative to -1.
        if (fd < 0) return -1;
        int next = ::openat(fd, e.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // O_NOFOLLOW fails with ELOOP, or ENOTDIR on some systems, when the element is a link.
        // fstatat tells a real link apart from a true non-folder, whose errno is then restored.
        if (next < 0 && (errno == ELOOP || errno == ENOTDIR)) {
            const int saved = errno;
            struct stat st;
            if (::fstatat(fd, e.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
                if (IsSystemLink(st))
                    next = ::openat(fd, e.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                else
                    errno = ELOOP;
            } else {
                errno = saved;
            }
        }
        // close may change errno, and the caller relies on errno when next is -1.
        const int saved = errno;
        ::close(fd);
        errno = saved;
        fd = next;
    }
    return fd;
}

// Removes everything inside the open folder, links as links; 0 or the first errno met.
int RemoveContents(int dirFd, int depth) {
    // A tree deeper than the bound is left in place and reported as ELOOP, which also keeps the
    // recursion bounded.
    if (depth > kMaxRemoveDepth) return ELOOP;
    // fdopendir hands its descriptor to closedir. A duplicate is listed so that dirFd stays open
    // for the fstatat and unlinkat calls below.
    const int listFd = ::dup(dirFd);
    if (listFd < 0) return errno;
    DIR* dir = ::fdopendir(listFd);
    if (dir == nullptr) {
        const int e = errno;
        ::close(listFd);
        return e;
    }
    // Every name is collected before anything is removed, so removal cannot disturb readdir's
    // position.
    std::vector<std::string> names;
    // readdir returns null both at the end and on error. Only a nonzero errno afterwards marks an
    // error.
    errno = 0;
    while (const dirent* d = ::readdir(dir)) {
        const std::string_view n = d->d_name;
        if (n != "." && n != "..") names.emplace_back(n);
    }
    int failure = errno;
    ::closedir(dir);
    for (const std::string& name : names) {
        struct stat st;
        if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            // An entry that vanished meanwhile (ENOENT) is no failure. Only the first real error
            // is kept.
            if (errno != ENOENT && failure == 0) failure = errno;
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            FdGuard child(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (child.fd >= 0) {
                const int e = RemoveContents(child.fd, depth + 1);
                if (e != 0 && failure == 0) failure = e;
                // The folder is removed even after a failure inside it, and that removal fails on
                // its own if entries remain.
                if (::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) continue;
                if (failure == 0) failure = errno;
                continue;
            }
            if (errno != ELOOP && errno != ENOTDIR) {  // else it became a link or a file meanwhile
                if (errno != ENOENT && failure == 0) failure = errno;
                continue;
            }
        }
        // Files, links and entries that stopped being folders after the fstatat are all unlinked
        // as plain entries.
        if (::unlinkat(dirFd, name.c_str(), 0) != 0 && errno != ENOENT && failure == 0) failure = errno;
    }
    return failure;
}

// unlink(2) of a file or link, without following a link anywhere in the path; 0 or errno.
int UnlinkNoFollow(std::string_view path) {
    // Because the parent is opened through OpenParentNoFollow, a link in an upper element is not
    // followed.
    std::string leaf;
    FdGuard parent(OpenParentNoFollow(path, leaf));
    if (parent.fd < 0) return errno;
    return ::unlinkat(parent.fd, leaf.c_str(), 0) == 0 ? 0 : errno;
}

}  // namespace

bool TryDeleteFileIfPresent(std::string_view path) {
    const int e = UnlinkNoFollow(path);
    // ENOTDIR means an element of the path is not a folder, so no such file can be present.
    if (e == 0 || e == ENOENT || e == ENOTDIR) return true;
    Vel::Platform::SetLastError(static_cast<unsigned>(e));
    return false;
}

bool DeleteFileIfPresent(std::string_view path) {
    if (!TryDeleteFileIfPresent(path)) throw Vel::Exception();
    return true;
}

bool TryDeleteFile(std::string_view path) {
    const int e = UnlinkNoFollow(path);
    if (e == 0) return true;
    Vel::Platform::SetLastError(static_cast<unsigned>(e));
    return false;
}

// A path that is already gone, at the parent or at the leaf, is success. Every other failure sets
// the last error and throws FileException with the path.
void RemovePath(std::string_view path, bool recursive) {
    if (path.empty()) return;
    std::string leaf;
    FdGuard parent(OpenParentNoFollow(path, leaf));
    int failure = 0;
    struct stat st;
    if (parent.fd < 0) {
        if (errno == ENOENT) return;
        failure = errno;
    } else if (::fstatat(parent.fd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return;
        failure = errno;
    } else if (!S_ISDIR(st.st_mode)) {
        // A file or a link (whatever it points to, and whatever separator ends the path).
        if (::unlinkat(parent.fd, leaf.c_str(), 0) != 0 && errno != ENOENT) failure = errno;
    } else {
        // Without recursive, only the AT_REMOVEDIR unlink below runs, and it fails on a folder
        // that is not empty.
        if (recursive) {
            FdGuard folder(::openat(parent.fd, leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            failure = folder.fd < 0 ? errno : RemoveContents(folder.fd, 1);
        }
        // The folder itself is removed only when emptying it fully succeeded.
        if (failure == 0 && ::unlinkat(parent.fd, leaf.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) failure = errno;
    }
    if (failure != 0) {
        Vel::Platform::SetLastError(static_cast<unsigned>(failure));
        throw Vel::FileException(std::string(path));
    }
}

bool TryRemovePath(std::string_view path, bool recursive) {
    // A failure that RemovePath throws becomes false, and the last error it set is kept.
    try {
        RemovePath(path, recursive);
        return true;
    } catch (const Vel::Exception&) {
        return false;
    }
}

std::string ReadFileToString(std::string_view path) {
    int fd;
    do {
        // open is retried when a signal interrupts it.
        fd = ::open(SystemForm(path).c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        Vel::Platform::SetLastErrorFromErrno();
        return {};
    }
    // A folder opens for reading here, but it is no file to read.
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        Vel::Platform::SetLastError(EISDIR);
        ::close(fd);
        return {};
    }
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A read interrupted by a signal is retried. Any other read error discards the partial
        // text and returns "".
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            Vel::Platform::SetLastErrorFromErrno();
            text.clear();
            break;
        }
        if (n == 0) break;
        // The text ends before the first NUL byte, and reading stops there.
        const char* nul = static_cast<const char*>(std::memchr(buffer, '\0', static_cast<std::size_t>(n)));
        text.append(buffer, nul ? static_cast<std::size_t>(nul - buffer) : static_cast<std::size_t>(n));
        if (nul) break;
    }
    ::close(fd);
    return text;
}

bool HasAccess(std::string_view path, std::uint32_t accessMask) {
    std::string p = ToNativePath(SystemForm(path));
    // Whitespace is trimmed after conversion. A path made only of whitespace is refused without
    // touching the system.
    std::size_t b = p.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return false;
    p = p.substr(b, p.find_last_not_of(" \t\r\n") - b + 1);
    struct stat st;
    if (::stat(p.c_str(), &st) != 0) {
        Vel::Platform::SetLastErrorFromErrno();
        return false;
    }
    constexpr std::uint32_t kGenericRead = 0x80000000, kGenericWrite = 0x40000000;
    constexpr std::uint32_t kGenericExecute = 0x20000000, kGenericAll = 0x10000000;
    int mode = 0;
    if (accessMask & (0x1 | 0x8 | kGenericRead | kGenericAll)) mode |= R_OK;  // read data, read EA
    if (accessMask & (0x2 | 0x4 | 0x10 | 0x40 | 0x100 | 0x10000 | kGenericWrite | kGenericAll))
        mode |= W_OK;  // write, append, write EA, delete child, write attributes, delete
    if (accessMask & (0x20 | kGenericExecute | kGenericAll)) mode |= X_OK;
    // Changing a folder's entries also needs search permission on it, so write access to a folder
    // asks for execute too.
    if ((mode & W_OK) && S_ISDIR(st.st_mode)) mode |= X_OK;
    // A mask that maps to no permission asks for existence only.
    if (mode == 0) mode = F_OK;
    // AT_EACCESS checks with the effective user and group IDs, as open would.
    if (::faccessat(AT_FDCWD, p.c_str(), mode, AT_EACCESS) != 0) {
        Vel::Platform::SetLastErrorFromErrno();
        return false;
    }
    return true;
}

bool IsInsideDirectory(std::string_view folder, std::string_view path) {
    // The comparison is lexical and case sensitive. Links are not resolved and nothing touches the
    // disk.
    const auto f = LexicalElements(folder);
    auto p = LexicalElements(path);
    if (p.empty() || f.empty()) return false;
    // The path's last element is dropped, so the path must lie strictly below folder. Example:
    // folder "/a" and path "/a/b" both start with ["/", "a"], giving true. Path "/a" itself leaves
    // ["/"], which is shorter, giving false.
    p.pop_back();
    if (p.size() < f.size()) return false;
    for (std::size_t i = 0; i < f.size(); ++i)
        if (p[i] != f[i]) return false;
    return true;
}

DiskSpace GetDiskSpace(std::string_view path) {
    struct statvfs sv;
    if (::statvfs(SystemForm(path).c_str(), &sv) != 0) {
        Vel::Platform::SetLastErrorFromErrno();
        throw Vel::Exception();
    }
    DiskSpace d;
    // Sizes are counted in fragment-size units. "available" leaves out the blocks that statvfs
    // reserves for privileged users, and "free" includes them.
    d.capacity = static_cast<std::uint64_t>(sv.f_blocks) * sv.f_frsize;
    d.free = static_cast<std::uint64_t>(sv.f_bfree) * sv.f_frsize;
    d.available = static_cast<std::uint64_t>(sv.f_bavail) * sv.f_frsize;
    return d;
}

// ---- Known folders ----------------------------------------------------------------------

std::string GetModulePath() {
    std::error_code ec;
    // The link names the running executable's file, and an error gives "".
    auto p = fs::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : p.string();
}

std::string GetCurrentDir(bool withTrailingSlash, bool normalised) {
    std::error_code ec;
    std::string dir = fs::current_path(ec).string();
    if (ec) return {};
    // Normalising lowercases the text as well, so it then serves as a key rather than a path for
    // the system.
    if (normalised) dir = NormalizePath(dir);
    if (withTrailingSlash) EnsureTrailingSlash(dir);
    return dir;
}

namespace {

// The documents folder that xdg-user-dirs records in $XDG_CONFIG_HOME/user-dirs.dirs (else
// ~/.config/user-dirs.dirs) as XDG_DOCUMENTS_DIR="$HOME/..." or "/..."; "" when the file or
// the line is missing, or the folder is the home folder itself (the user turned it off).
std::string XdgUserDocumentsDir(const std::string& home) {
    const std::string config = Vel::Platform::XdgFolderPath(Vel::Platform::XdgFolder::kConfigHome, home);
    if (config.empty()) return {};
    std::ifstream in(JoinPath(config, "user-dirs.dirs"));
    std::string line;
    std::string found;
    // At most 1000 lines are read. A missing file simply yields no line.
    for (int lines = 0; lines < 1000 && std::getline(in, line); ++lines) {
        std::size_t i = 0;
        while (i < line.size() && IsBlank(line[i])) ++i;
        static constexpr std::string_view kKey = "XDG_DOCUMENTS_DIR=\"";
        if (line.compare(i, kKey.size(), kKey) != 0) continue;
        std::string value;
        bool closed = false;
        for (i += kKey.size(); i < line.size(); ++i) {
            if (line[i] == '"') {
                closed = true;
                break;
            }
            // A backslash keeps the next character literally, a quote included.
            if (line[i] == '\\' && i + 1 < line.size()) ++i;
            value += line[i];
        }
        if (!closed) continue;
        // "$HOME" counts only as the whole value or before a '/'. Example: "$HOME/Docs" with home
        // "/home/u" becomes "/home/u/Docs", while "$HOMEX" is refused because it does not start
        // with '/'.
        if (value.rfind("$HOME", 0) == 0 && (value.size() == 5 || value[5] == '/')) {
            if (home.empty()) continue;
            value = home + value.substr(5);
        } else if (value.empty() || value[0] != '/') {
            continue;
        }
        found = value;  // the last assignment counts, as in a shell
    }
    // Trailing separators are ignored in the comparison, so "/home/u/" still equals "/home/u".
    if (!found.empty() && WithoutTrailingSeparator(found) == WithoutTrailingSeparator(home)) return {};
    return found;
}

}  // namespace

std::string GetDocumentsFolder() {
    const std::string home = GetEnvironmentVar("HOME", "");
    // Order of sources: the platform's documents variable, then the user-dirs file, then
    // "Documents" under the home folder.
    std::string dir = Vel::Platform::XdgVariableFolder(Vel::Platform::XdgFolder::kDocuments);
    if (dir.empty()) dir = XdgUserDocumentsDir(home);
    if (dir.empty()) {
        if (home.empty()) return {};
        dir = JoinPath(home, "Documents");
    }
    std::error_code ec;
    // The folder is created when missing. Only an existing folder is returned, with a trailing
    // slash.
    fs::create_directories(dir, ec);
    if (!fs::is_directory(dir, ec)) return {};
    return WithTrailingSlash(dir);
}

std::string GetPublicFolder() {
    std::string dir = GetEnvironmentVar("PUBLIC", "");
    if (dir.empty())
        dir = Vel::Platform::XdgFolderPath(Vel::Platform::XdgFolder::kDataHome, GetEnvironmentVar("HOME", ""));
    // An empty result stays empty rather than becoming "/".
    return WithSlashOrEmpty(dir);
}

std::string GetSystemDir() { return "/usr/lib/"; }

std::string GetTempDir() {
    std::string dir = GetEnvironmentVar("TMPDIR", "");
    if (dir.empty()) dir = "/tmp";
    return WithSlashOrEmpty(dir);
}

std::string GetVolumeRoot(std::string_view path) {
    std::error_code ec;
    fs::path p = fs::absolute(SystemForm(path), ec);
    if (ec) return {};
    p = p.lexically_normal();
    while (!fs::exists(p, ec) && p.has_parent_path() && p != p.parent_path()) p = p.parent_path();
    struct stat st;
    if (::stat(p.c_str(), &st) != 0) return {};
    const dev_t dev = st.st_dev;
    // Climbs while the parent lies on the same device. Example: with a disk mounted at /mnt/disk,
    // "/mnt/disk/x" stops at "/mnt/disk" and yields "/mnt/disk/".
    while (p.has_parent_path() && p != p.parent_path()) {
        struct stat up;
        if (::stat(p.parent_path().c_str(), &up) != 0 || up.st_dev != dev) break;
        p = p.parent_path();
    }
    return WithTrailingSlash(p.string());
}

std::string GetEnvironmentVar(const std::string& name, const std::string& defaultValue) {
    // An unset variable yields defaultValue.
    return Vel::Platform::EnvironmentValue(name.c_str()).value_or(defaultValue);
}
