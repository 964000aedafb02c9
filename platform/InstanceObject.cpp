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

#include "platform/Environment.h"
#include "platform/LastError.h"

namespace Vel::Platform {
namespace {

// 0 when path is a folder (not a link) of the effective user that nobody else may enter;
// else why not.
int PrivateDirectoryError(const std::string& path, uid_t uid) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return errno;
    if (!S_ISDIR(st.st_mode)) return ENOTDIR;
    if (st.st_uid != uid || (st.st_mode & 0077) != 0) return EACCES;
    return 0;
}

// Makes path (0700) when it is missing; 0 when it can then be used as the runtime folder.
int UsablePrivateDirectory(const std::string& path, uid_t uid) {
    if (path.size() > kMaxRuntimeDirectoryLength) return ENAMETOOLONG;
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return errno;
    return PrivateDirectoryError(path, uid);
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

}  // namespace

RuntimeFolderPlaces DefaultRuntimeFolderPlaces(uid_t uid) {
    RuntimeFolderPlaces places{"/run/user/" + std::to_string(uid), "/tmp", UserHome(uid)};
    if (std::string dir = NonEmptyEnvironmentValue("TRAILSTARTER_TEST_RUNTIME_DIR"); !dir.empty())
        places.userRuntime = dir;
    if (std::string root = NonEmptyEnvironmentValue("TRAILSTARTER_TEST_FALLBACK_ROOT"); !root.empty()) {
        places.temp = root + "/tmp";
        places.home = root + "/home";
    }
    return places;
}

namespace {

// The runtime folder's choice; for programs, a folder whose file system is mounted noexec is
// passed over too.
RuntimeDirectoryChoice ChooseDirectory(uid_t uid, const RuntimeFolderPlaces& places, bool forPrograms) {
    RuntimeDirectoryChoice choice;
    auto accept = [&choice, forPrograms](const std::string& dir, int error) {
        if (error == 0 && forPrograms && IsMountedNoexec(dir)) error = EACCES;
        if (error == 0) {
            choice.path = dir;
            return true;
        }
        choice.refused = dir;
        choice.error = error;
        return false;
    };
    // The system's own runtime folder is never made here.
    if (const std::string& run = places.userRuntime; !run.empty()) {
        const int error = run.size() > kMaxRuntimeDirectoryLength ? ENAMETOOLONG : PrivateDirectoryError(run, uid);
        if (accept(run, error)) return choice;
    }
    const std::string leaf = "/trailstarter-" + std::to_string(uid);
    // A shared temp folder: another user may have made this name first, or opened it to all.
    if (!places.temp.empty() && accept(places.temp + leaf, UsablePrivateDirectory(places.temp + leaf, uid)))
        return choice;
    // The player's own cache folder, which nobody else can take.
    if (places.home.empty()) return choice;
    const std::string cache = places.home + "/.cache";
    const std::string dir = cache + leaf;
    if (dir.size() <= kMaxRuntimeDirectoryLength) MakePrivateParents(cache);
    accept(dir, UsablePrivateDirectory(dir, uid));
    return choice;
}

}  // namespace

bool IsMountedNoexec(const std::string& path) {
    struct statvfs fs {};
    return ::statvfs(path.c_str(), &fs) == 0 && (fs.f_flag & ST_NOEXEC) != 0;
}

RuntimeDirectoryChoice ChooseRuntimeDirectory(uid_t uid, const RuntimeFolderPlaces& places) {
    return ChooseDirectory(uid, places, false);
}

RuntimeDirectoryChoice ChooseProgramDirectory(uid_t uid, const RuntimeFolderPlaces& places) {
    return ChooseDirectory(uid, places, true);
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
    fd_ = ::open((dir.path + "/" + name + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) {
        SetLastErrorFromErrno();
        return Result::Failed;
    }
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) {
        held_ = true;
        return Result::New;
    }
    if (errno == EWOULDBLOCK) return Result::Existed;
    SetLastErrorFromErrno();
    Release();
    return Result::Failed;
}

bool InstanceObject::Wait(int timeoutMs) {
    if (held_) return true;
    if (fd_ < 0) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return held_ = true;
        if (errno != EWOULDBLOCK) return false;
        if (timeoutMs >= 0 && std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void InstanceObject::Release() {
    if (fd_ >= 0) ::close(fd_);  // closing drops the lock; the file stays for the next holder
    fd_ = -1;
    held_ = false;
}

bool InstanceObject::Exists(const std::string& name) {
    const std::string path = LockPath(name);
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0) return false;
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

}  // namespace Vel::Platform
