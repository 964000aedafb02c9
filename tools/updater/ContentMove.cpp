#include "ContentMove.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "ClientUpdate.h"
#include "UpdaterFiles.h"
#include "foundation/files/Paths.h"
#include "platform/FileDurability.h"
#include "platform/FileOwner.h"
#include "platform/LastError.h"
#include "platform/SettingsHive.h"

namespace fs = std::filesystem;

namespace Updater {
namespace {

Vel::Platform::FileDurability& Disk() { return Vel::Platform::FileDurability::Current(); }

bool SameBytes(int a, int b) {
    char x[64 * 1024];
    char y[64 * 1024];
    if (::lseek(a, 0, SEEK_SET) < 0 || ::lseek(b, 0, SEEK_SET) < 0) return false;
    for (;;) {
        const ssize_t n = ::read(a, x, sizeof x);
        if (n < 0) return false;
        ssize_t got = 0;
        while (got < n) {
            const ssize_t m = ::read(b, y + got, static_cast<std::size_t>(n - got));
            if (m <= 0) return false;
            got += m;
        }
        if (std::memcmp(x, y, static_cast<std::size_t>(n)) != 0) return false;
        if (n == 0) return ::read(b, y, 1) == 0;
    }
}

// What the target's file system would not hold of the source's modes and owner.
struct NotKept {
    bool modes = false;
    bool owners = false;
};

// A file system without Unix modes or owners (exFAT, vfat, NTFS) refuses a mode or owner it
// cannot hold with EPERM, or says it has none: the copy then goes on without it, as any copy
// onto such a disk does. (ENOTSUP and EOPNOTSUPP are one number on Linux.)
bool CannotHold(int error) { return error == EPERM || error == EOPNOTSUPP; }

// Gives a copied file or folder to the owner and group of the moved folder, as a rename would
// have left it: an elevated updater must not hand the player's content to root. Only a failure
// as root is an error, and not where the file system holds no owner.
bool TakeOwner(int fd, const struct stat& owner, NotKept& notKept) {
    if (Vel::Platform::GiveToOwner(fd, owner.st_uid, owner.st_gid)) return true;
    if (!CannotHold(errno)) return false;
    notKept.owners = true;
    return true;
}

// Gives a copied file or folder its source's permission bits, unless the file system holds none.
bool GiveMode(int fd, mode_t mode, NotKept& notKept) {
    if (Disk().Chmod(fd, mode) == 0) return true;
    if (!CannotHold(errno)) return false;
    notKept.modes = true;
    return true;
}

// Gives every folder of the copy its source's permission bits, the deepest first, once nothing
// more is written into it (a folder the source has read-only would refuse its own files).
bool GiveFolderModes(int targetFd, const std::vector<TreeEntry>& entries, mode_t rootMode, NotKept& notKept) {
    for (auto e = entries.rbegin(); e != entries.rend(); ++e) {
        if (!e->directory) continue;
        const Fd folder = OpenFolderBelow(targetFd, SplitPath(e->relative), false);
        if (!folder || !GiveMode(folder.Get(), e->mode & 07777, notKept)) return false;
    }
    return GiveMode(targetFd, rootMode & 07777, notKept);
}

// Copies the tree below `from` into the new folder `to` and checks every file. The copy keeps
// each entry's permission bits and belongs to the owner of `from`, where its file system holds
// them (notKept says what it did not).
bool CopyTree(const std::string& from, const std::string& to, NotKept& notKept, std::ostream& report) {
    const Fd source(::open(from.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat owner;
    if (!source || ::fstat(source.Get(), &owner) != 0) {
        report << "error: cannot open " << from << ": " << std::strerror(errno) << "\n";
        return false;
    }
    std::vector<TreeEntry> entries;
    std::string offending;
    const WalkResult walk = WalkTree(source.Get(), entries, offending);
    if (walk == WalkResult::NotPlain) {
        report << "refused: " << offending << " (not a regular file or folder)\n";
        return false;
    }
    if (walk == WalkResult::Failed || ::mkdir(to.c_str(), 0755) != 0) {
        report << "error: cannot copy " << from << ": " << std::strerror(errno) << "\n";
        return false;
    }
    const Fd target(::open(to.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!target || !TakeOwner(target.Get(), owner, notKept)) {
        report << "error: cannot take over " << to << ": " << std::strerror(errno) << "\n";
        return false;
    }
    for (const TreeEntry& e : entries) {
        std::vector<std::string> elements = SplitPath(e.relative);
        if (e.directory) {
            const Fd made = OpenFolderBelow(target.Get(), elements, true);
            if (!made || !TakeOwner(made.Get(), owner, notKept)) {
                report << "error: cannot make " << e.relative << ": " << std::strerror(errno) << "\n";
                return false;
            }
            continue;
        }
        const std::string name = elements.back();
        elements.pop_back();
        const Fd inFolder = OpenFolderBelow(source.Get(), elements, false);
        const Fd outFolder = OpenFolderBelow(target.Get(), elements, true);
        const Fd in(inFolder ? ::openat(inFolder.Get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC) : -1);
        const Fd out(outFolder ? ::openat(outFolder.Get(), name.c_str(),
                                          O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, e.mode & 0777)
                               : -1);
        if (!in || !out || !TakeOwner(out.Get(), owner, notKept) || !GiveMode(out.Get(), e.mode & 0777, notKept) ||
            !CopyAndSync(in.Get(), out.Get())) {
            report << "error: cannot copy " << e.relative << ": " << std::strerror(errno) << "\n";
            return false;
        }
        if (!SameBytes(in.Get(), out.Get())) {
            report << "error: the copy of " << e.relative << " differs from its source\n";
            return false;
        }
    }
    if (!GiveFolderModes(target.Get(), entries, owner.st_mode, notKept)) {
        report << "error: cannot set the modes of " << to << ": " << std::strerror(errno) << "\n";
        return false;
    }
    return Disk().Sync(target.Get()) == 0;
}

// One line for the whole move, never one a file.
void ReportNotKept(const NotKept& notKept, const std::string& to, std::ostream& report) {
    if (!notKept.modes && !notKept.owners) return;
    const char* what = !notKept.owners ? "modes" : !notKept.modes ? "owner" : "modes and owner";
    report << "note: the file system of " << to << " does not hold the content's Unix " << what
           << ": copied without them\n";
}

bool WriteParentFolder(const std::string& hive, const std::string& key, const std::string& valueName,
                       const std::string& to, std::ostream& report) {
    const std::string parent = fs::path(to).parent_path().string();
    Vel::Platform::SettingsHive settings(hive, false);
    if (settings.SetValue(key, valueName, Vel::Platform::kHiveTypeString, parent + '\0')) return true;
    report << "error: cannot write " << valueName << " into " << hive << "\n";
    return false;
}

// A source that does not exist yet (no content downloaded) is a move of nothing: the new
// folder is made (an empty one made beforehand is taken as it is) and recorded.
int RecordEmptyContent(const std::string& key, const std::string& valueName, const fs::path& target,
                       const std::string& machineHive, std::ostream& report) {
    std::error_code ec;
    std::vector<fs::path> made;
    struct stat st;
    if (::lstat(target.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode) || !fs::is_empty(target, ec) || ec) {
            report << "error: " << target.string() << " exists already\n";
            return kMoveFailed;
        }
    } else {
        for (fs::path p = target; !fs::exists(fs::symlink_status(p, ec)) && p.has_relative_path(); p = p.parent_path())
            made.push_back(p);
        fs::create_directories(target, ec);
        if (ec) {
            report << "error: cannot make " << target.string() << ": " << ec.message() << "\n";
            for (const fs::path& p : made) TryRemovePath(p.string(), false);
            return kMoveFailed;
        }
    }
    if (!WriteParentFolder(machineHive, key, valueName, target.string(), report)) {
        for (const fs::path& p : made) TryRemovePath(p.string(), false);  // the deepest first; only when empty
        return kMoveFailed;
    }
    report << "nothing to move: made " << target.string() << "\n";
    return kDone;
}

}  // namespace

int MoveContent(const std::string& key, const std::string& valueName, const std::string& from, const std::string& to,
                const std::string& machineHive, std::ostream& report) {
    std::error_code ec;
    // The folders as named: a link in their last element is judged as a link, not followed.
    fs::path named = fs::absolute(from, ec).lexically_normal();
    if (!named.has_filename()) named = named.parent_path();
    struct stat st;
    const int found = ec ? -1 : ::lstat(named.c_str(), &st);
    const bool missing = !ec && found != 0 && errno == ENOENT;
    if (!missing && (found != 0 || !S_ISDIR(st.st_mode))) {
        report << "error: " << from << " is not a folder\n";
        return kMoveFailed;
    }
    std::error_code toError;
    const fs::path source = fs::weakly_canonical(named, ec);
    const fs::path target = fs::weakly_canonical(fs::absolute(to), toError);
    if (ec || toError) {
        report << "error: " << (ec ? from : to) << " cannot be resolved: " << (ec ? ec : toError).message() << "\n";
        return kMoveFailed;
    }
    const auto [end, _] = std::mismatch(source.begin(), source.end(), target.begin(), target.end());
    if (end == source.end()) {
        report << "error: " << to << " lies inside " << from << "\n";
        return kMoveFailed;
    }
    if (missing) return RecordEmptyContent(key, valueName, target, machineHive, report);
    if (fs::exists(fs::symlink_status(target))) {
        report << "error: " << to << " exists already\n";
        return kMoveFailed;
    }
    // The folder that is to hold the content is the player's to make: one made here, maybe as
    // root, would be root's, and would stay behind a move that fails.
    if (::stat(target.parent_path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        report << "error: the folder " << target.parent_path().string() << " to hold " << target.filename().string()
               << " does not exist\n";
        return kMoveFailed;
    }

    if (Disk().Rename(source.c_str(), target.c_str()) == 0) {
        if (WriteParentFolder(machineHive, key, valueName, target.string(), report)) {
            report << "moved " << source.string() << " to " << target.string() << "\n";
            return kDone;
        }
        Disk().Rename(target.c_str(), source.c_str());
        return kMoveFailed;
    }
    if (errno != EXDEV) {
        report << "error: cannot move " << from << ": " << std::strerror(errno) << "\n";
        return kMoveFailed;
    }

    const std::string partial = target.string() + ".moving";
    // Removals never go through a link a player planted in either folder (see RemovePath).
    TryRemovePath(partial, true);
    NotKept notKept;
    const bool copied = CopyTree(source.string(), partial, notKept, report);
    ReportNotKept(notKept, target.string(), report);
    if (!copied || Disk().Rename(partial.c_str(), target.c_str()) != 0) {
        TryRemovePath(partial, true);
        return kMoveFailed;
    }
    if (!WriteParentFolder(machineHive, key, valueName, target.string(), report)) {
        TryRemovePath(target.string(), true);
        return kMoveFailed;
    }
    if (!TryRemovePath(source.string(), true))
        report << "warning: the old folder " << source.string()
               << " is not removed whole: " << std::strerror(static_cast<int>(Vel::Platform::GetLastError())) << "\n";
    report << "copied " << source.string() << " to " << target.string() << "\n";
    return kDone;
}

}  // namespace Updater
