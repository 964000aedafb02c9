#include "delivery/update/StagingFolder.h"
#include "platform/ScopedFd.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>
#include <vector>

#include "foundation/files/Paths.h"

namespace Vel::UpdateManager {
namespace {

using Fd = Platform::ScopedFd;

std::string Trimmed(std::string path) {
    path = ToNativePath(path);
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// The process's start time (clock ticks since boot), "" when it cannot be read.
std::string ProcessStartTime(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) return {};
    std::istringstream fields(text.substr(close + 1));
    std::string field;
    // After the name: state is field 3; the start time is field 22.
    for (int index = 3; index <= 22; ++index)
        if (!(fields >> field)) return {};
    return field;
}

bool ProcessLives(pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

std::string ReadSmallFileAt(int dirFd, const char* name, bool& exists) {
    exists = false;
    Fd fd(::openat(dirFd, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (fd.Get() < 0) return {};
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
    exists = true;
    char buffer[128];
    const ssize_t n = ::read(fd.Get(), buffer, sizeof buffer - 1);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

// A recorded updater that still runs. A record that cannot be read counts as a live one only
// while it is fresh.
bool RecordedProcessLives(int rootFd) {
    bool exists = false;
    const std::string record = ReadSmallFileAt(rootFd, kStagingProcessName, exists);
    if (!exists) return false;
    std::istringstream in(record);
    long long pid = 0;
    std::string startTime;
    if (!(in >> pid) || pid <= 0) return false;
    in >> startTime;
    if (!ProcessLives(static_cast<pid_t>(pid))) return false;
    // The same process id given to another program since: not ours. Unreadable (another
    // user's process behind hidepid): taken as ours.
    const std::string now = ProcessStartTime(static_cast<pid_t>(pid));
    return startTime.empty() || now.empty() || now == startTime;
}

// Removes everything inside the folder open as dirFd, never following a link.
bool RemoveContentsAt(int dirFd) {
    Fd listFd(::dup(dirFd));
    if (listFd.Get() < 0) return false;
    DIR* dir = ::fdopendir(listFd.Get());
    if (dir == nullptr) return false;
    listFd.Release();
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
    bool ok = true;
    for (const std::string& name : names) {
        struct stat st {};
        if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) ok = false;
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            Fd child(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (child.Get() < 0 || !RemoveContentsAt(child.Get())) {
                ok = false;
                continue;
            }
            if (::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) ok = false;
        } else if (::unlinkat(dirFd, name.c_str(), 0) != 0 && errno != ENOENT) {
            ok = false;
        }
    }
    return ok;
}

// Removes the entry `name` of parentFd, a folder already open as dirFd.
bool RemoveFolderAt(int parentFd, const std::string& name, int dirFd) {
    if (!RemoveContentsAt(dirFd)) return false;
    return ::unlinkat(parentFd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT;
}

// The staging folder `name` of parentFd when it is ours and nobody holds it: removed.
void RemoveIfStale(int parentFd, const std::string& name) {
    Fd root(::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (root.Get() < 0) return;  // a link, not a folder, or gone
    struct stat st {};
    if (::fstat(root.Get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return;
    const std::time_t now = std::time(nullptr);
    const bool young = now - st.st_mtime < kStagingGrace.count();

    Fd lock(::openat(root.Get(), kStagingLockName, O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (lock.Get() < 0) {
        // Made by a run that has not made its lock yet, or left without one long ago.
        if (errno == ENOENT && !young) RemoveFolderAt(parentFd, name, root.Get());
        return;
    }
    struct stat lockStat {};
    if (::fstat(lock.Get(), &lockStat) != 0 || !S_ISREG(lockStat.st_mode)) return;
    if (::flock(lock.Get(), LOCK_EX | LOCK_NB) != 0) return;  // its run holds it
    // An empty lock file: a run between making its lock and taking it.
    if (lockStat.st_size == 0 && now - lockStat.st_mtime < kStagingGrace.count()) return;
    if (RecordedProcessLives(root.Get())) return;
    RemoveFolderAt(parentFd, name, root.Get());  // still holding the lock: no run takes it now
}

}  // namespace

bool IsStagingName(const std::string& name) {
    const std::string pattern = kStagingPattern;
    if (name.size() != pattern.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (pattern[i] == '%') {
            if (!std::isxdigit(static_cast<unsigned char>(name[i]))) return false;
        } else if (pattern[i] != name[i]) {
            return false;
        }
    }
    return true;
}

void RecordStagingProcess(const std::string& root, pid_t pid) {
    const std::string folder = Trimmed(root);
    if (folder.empty() || folder == "/") return;
    const std::string path = folder + "/" + kStagingProcessName;
    const std::string record = std::to_string(pid) + " " + ProcessStartTime(pid) + "\n";
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.Get() < 0) return;
    [[maybe_unused]] const ssize_t n = ::write(fd.Get(), record.data(), record.size());
}

bool RemoveStagingFolder(const std::string& root) {
    const std::string path = Trimmed(root);
    const auto slash = path.rfind('/');
    if (slash == std::string::npos || slash + 1 >= path.size()) return false;
    const std::string parent = slash == 0 ? "/" : path.substr(0, slash);
    const std::string name = path.substr(slash + 1);
    Fd parentFd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (parentFd.Get() < 0) return errno == ENOENT;
    Fd dir(::openat(parentFd.Get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.Get() < 0) return errno == ENOENT;
    if (RecordedProcessLives(dir.Get())) return false;
    return RemoveFolderAt(parentFd.Get(), name, dir.Get());
}

void RemoveStaleStagingFolders(const std::string& tempDir) {
    Fd parent(::open(Trimmed(tempDir).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (parent.Get() < 0) return;
    Fd listFd(::dup(parent.Get()));
    if (listFd.Get() < 0) return;
    DIR* dir = ::fdopendir(listFd.Get());
    if (dir == nullptr) return;
    listFd.Release();
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (IsStagingName(name)) names.push_back(name);
    }
    ::closedir(dir);
    for (const std::string& name : names) RemoveIfStale(parent.Get(), name);
}

}  // namespace Vel::UpdateManager
