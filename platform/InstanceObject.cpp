#include "platform/InstanceObject.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

#include "platform/Environment.h"
#include "platform/LastError.h"

namespace Vel::Platform {
namespace {

// 0 when path is a folder (not a link) of uid that nobody else may enter, its status in st;
// else why not.
int PrivateDirectoryError(const std::string& path, uid_t uid, struct stat& st) {
    if (path.size() > kMaxRuntimeDirectoryLength) return ENAMETOOLONG;
    if (::lstat(path.c_str(), &st) != 0) return errno;
    if (!S_ISDIR(st.st_mode)) return ENOTDIR;
    if (st.st_uid != uid || (st.st_mode & 0077) != 0) return EACCES;
    return 0;
}

// Makes path (0700) when it is missing; 0 when it can then be used as a runtime folder.
int UsablePrivateDirectory(const std::string& path, uid_t uid, struct stat& st) {
    if (path.size() > kMaxRuntimeDirectoryLength) return ENAMETOOLONG;
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return errno;
    return PrivateDirectoryError(path, uid, st);
}

// The user database's home folder of uid; "" when there is none.
std::string UserHome(uid_t uid) {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::string buffer(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
        found->pw_dir == nullptr || found->pw_dir[0] != '/')
        return "";
    return found->pw_dir;
}

// Makes the missing folders of path, each 0700 (the cache home's rule).
void MakePrivateParents(const std::string& path) {
    for (std::size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1))
        ::mkdir(path.substr(0, at).c_str(), 0700);
    ::mkdir(path.c_str(), 0700);
}

// Whether the kernel's lock table shows a flock on the file's inode.
bool LockTableShowsFlock(const struct stat& st, bool& readable) {
    std::ifstream locks("/proc/locks");
    readable = static_cast<bool>(locks);
    if (!readable) return false;
    char wanted[64];
    std::snprintf(wanted, sizeof wanted, "%02x:%02x:%lu", major(st.st_dev), minor(st.st_dev),
                  static_cast<unsigned long>(st.st_ino));
    std::string line;
    while (std::getline(locks, line)) {
        if (line.find("FLOCK") == std::string::npos) continue;
        std::istringstream fields(line);
        std::string field;
        while (fields >> field) {
            if (field == wanted) return true;
        }
    }
    return false;
}

// Whether someone holds the lock file at path, without taking it.
bool LockFileHeld(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    bool readable = false;
    const bool held = LockTableShowsFlock(st, readable);
    if (readable) return held;
    // No lock table to read: probe with a shared lock, which an exclusive holder refuses.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    const bool busy = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return busy;
}

}  // namespace

RuntimeFolderPlaces DefaultRuntimeFolderPlaces(uid_t uid) {
    const std::string run = NonEmptyEnvironmentValue("TRAILSTARTER_TEST_RUNTIME_DIR");
    const std::string root = NonEmptyEnvironmentValue("TRAILSTARTER_TEST_FALLBACK_ROOT");
    if (run.empty() && root.empty()) return {"/run/user/" + std::to_string(uid), "/tmp", UserHome(uid)};
    // A test's places: what it does not move is not there, so it never meets the real folders.
    if (root.empty()) return {run, "", ""};
    return {run, root + "/tmp", root + "/home"};
}

RuntimeDirectoryChoice ChooseRuntimeDirectory(uid_t uid, const RuntimeFolderPlaces& places) {
    RuntimeDirectoryChoice choice;
    std::vector<std::pair<dev_t, ino_t>> seen;
    // Records dir as used; the name under which the folder is used (the first one it was
    // reached by: locking one file through two names would refuse ourselves).
    auto use = [&](const std::string& dir, const struct stat& st) -> std::string {
        for (std::size_t i = 0; i < seen.size(); ++i) {
            if (seen[i] == std::make_pair(st.st_dev, st.st_ino)) return choice.paths[i];
        }
        seen.emplace_back(st.st_dev, st.st_ino);
        choice.paths.push_back(dir);
        return dir;
    };
    auto refuse = [&choice](const std::string& dir, int error) {
        choice.refused = dir;
        choice.error = error;
    };
    struct stat st {};
    // The system's own runtime folder, which comes and goes with the user's sessions: never made
    // here.
    if (const std::string& run = places.userRuntime; !run.empty()) {
        if (const int error = PrivateDirectoryError(run, uid, st); error == 0)
            use(run, st);
        else
            refuse(run, error);
    }
    // The lasting folder, which every start takes whatever logind did since the last one.
    std::string lasting;
    const std::string leaf = "/trailstarter-" + std::to_string(uid);
    // A shared temp folder: another user may have made this name first, or opened it to all.
    if (!places.temp.empty()) {
        const std::string dir = places.temp + leaf;
        if (const int error = UsablePrivateDirectory(dir, uid, st); error == 0)
            lasting = use(dir, st);
        else
            refuse(dir, error);
    }
    // The player's own cache folder, which nobody else can take: made when the temp folder
    // cannot be used, and still looked in once made, should the temp folder be ours again.
    if (!places.home.empty()) {
        const std::string cache = places.home + "/.cache";
        const std::string dir = cache + leaf;
        if (lasting.empty()) {
            if (dir.size() <= kMaxRuntimeDirectoryLength) MakePrivateParents(cache);
            if (const int error = UsablePrivateDirectory(dir, uid, st); error == 0)
                lasting = use(dir, st);
            else
                refuse(dir, error);
        } else if (PrivateDirectoryError(dir, uid, st) == 0) {
            use(dir, st);
        }
    }
    if (!lasting.empty())
        choice.path = lasting;
    else if (!choice.paths.empty())
        choice.path = choice.paths.front();
    return choice;
}

bool IsMountedNoexec(const std::string& path) {
    struct statvfs fs {};
    return ::statvfs(path.c_str(), &fs) == 0 && (fs.f_flag & ST_NOEXEC) != 0;
}

RuntimeDirectoryChoice ChooseProgramDirectory(uid_t uid, const RuntimeFolderPlaces& places) {
    RuntimeDirectoryChoice choice;
    struct stat st {};
    const auto accept = [&choice](const std::string& dir, int error) {
        if (error == 0 && IsMountedNoexec(dir)) error = EACCES;
        if (error == 0) {
            choice.path = dir;
            choice.paths = {dir};
            return true;
        }
        choice.refused = dir;
        choice.error = error;
        return false;
    };
    // The system's own runtime folder is never made here.
    if (const std::string& run = places.userRuntime; !run.empty() && accept(run, PrivateDirectoryError(run, uid, st)))
        return choice;
    const std::string leaf = "/trailstarter-" + std::to_string(uid);
    // A shared temp folder: another user may have made this name first, or opened it to all.
    if (!places.temp.empty() && accept(places.temp + leaf, UsablePrivateDirectory(places.temp + leaf, uid, st)))
        return choice;
    // The player's own cache folder, which nobody else can take.
    if (places.home.empty()) return choice;
    const std::string cache = places.home + "/.cache";
    const std::string dir = cache + leaf;
    if (dir.size() <= kMaxRuntimeDirectoryLength) MakePrivateParents(cache);
    accept(dir, UsablePrivateDirectory(dir, uid, st));
    return choice;
}

RuntimeDirectoryChoice ChooseProgramDirectory() {
    const uid_t uid = ::geteuid();
    return ChooseProgramDirectory(uid, DefaultRuntimeFolderPlaces(uid));
}

RuntimeDirectoryChoice ChooseRuntimeDirectory() {
    const uid_t uid = ::geteuid();
    return ChooseRuntimeDirectory(uid, DefaultRuntimeFolderPlaces(uid));
}

std::string RuntimeDirectory() { return ChooseRuntimeDirectory().path; }

std::string InstanceObject::LockPath(const std::string& name) {
    const std::string dir = RuntimeDirectory();
    return dir.empty() ? "" : dir + "/" + name + ".lock";
}

InstanceObject::~InstanceObject() { Release(); }

InstanceObject::Result InstanceObject::Create(const std::string& name) {
    Release();
    const RuntimeDirectoryChoice dir = ChooseRuntimeDirectory();
    if (dir.path.empty()) {  // no folder of our own: never lock files in anyone else's
        SetLastError(static_cast<unsigned>(dir.error != 0 ? dir.error : ENOENT));
        return Result::Failed;
    }
    for (const std::string& folder : dir.paths) {
        const bool primary = folder == dir.path;
        const int fd = ::open((folder + "/" + name + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0) {
            locks_.push_back({fd, primary});
        } else if (primary) {
            SetLastErrorFromErrno();
            Release();
            return Result::Failed;
        }
        // Another folder that went under us (a logout) or is full: the primary's lock counts.
    }
    const int error = LockAll();
    if (error == 0) {
        held_ = true;
        return Result::New;
    }
    if (error == EWOULDBLOCK) return Result::Existed;
    SetLastError(static_cast<unsigned>(error));
    Release();
    return Result::Failed;
}

int InstanceObject::LockAll() {
    for (std::size_t i = 0; i < locks_.size();) {
        if (::flock(locks_[i].fd, LOCK_EX | LOCK_NB) == 0) {
            ++i;
            continue;
        }
        const int error = errno;
        if (error != EWOULDBLOCK && !locks_[i].primary) {  // a folder that cannot lock: pass over it
            ::close(locks_[i].fd);
            locks_.erase(locks_.begin() + static_cast<std::ptrdiff_t>(i));
            continue;
        }
        // Held elsewhere, or the primary fails: let go of what this round took.
        for (std::size_t taken = 0; taken < i; ++taken) ::flock(locks_[taken].fd, LOCK_UN);
        return error;
    }
    return 0;
}

bool InstanceObject::Wait(int timeoutMs) {
    if (held_) return true;
    if (locks_.empty()) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const int error = LockAll();
        if (error == 0) return held_ = true;
        if (error != EWOULDBLOCK) return false;
        if (timeoutMs >= 0 && std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void InstanceObject::Release() {
    for (const LockFile& lock : locks_) ::close(lock.fd);  // closing drops the lock; the file stays
    locks_.clear();
    held_ = false;
}

bool InstanceObject::Exists(const std::string& name) {
    for (const std::string& folder : ChooseRuntimeDirectory().paths) {
        if (LockFileHeld(folder + "/" + name + ".lock")) return true;
    }
    return false;
}

}  // namespace Vel::Platform
