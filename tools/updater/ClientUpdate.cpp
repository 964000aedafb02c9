/*
 * Applies a staged folder tree to a client folder in steps. First it vets the staging folder and
 * each staged entry, checks the whole plan against the client folder and clears temporaries that
 * an unfinished run left behind. Then it copies each staged file to a hidden temporary beside its
 * target, making folders as needed. Last, it renames the temporaries into place in commit order.
 * All file access goes through folder descriptors, opened below the staging and client roots. A
 * failure before any rename removes the temporaries and the folders made, while a failed rename
 * leaves the earlier files in place and is reported as a partial update.
 */
#include "ClientUpdate.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "StagingCheck.h"
#include "UpdaterFiles.h"
#include "foundation/files/Paths.h"
#include "platform/FileDurability.h"

namespace Updater {
namespace {

// One staged file ready to commit. The temporary lives in the same parent folder as the file it
// replaces, so committing it is a rename within one folder.
struct Prepared {
    std::string relative;
    std::vector<std::string> parent;
    std::string name;
    std::string temporary;
};

// "x.dat" becomes ".x.dat.updating", which IsTemporaryName recognises. So a killed run's leftover
// is found by the next run.
std::string TemporaryName(const std::string& name) { return "." + name + ".updating"; }

// The staged permission bits less set-id bits and any write bit for the group or others: what
// the update installs is never writable by anyone but its owner, whoever staged it.
mode_t InstalledMode(mode_t staged) { return staged & 0755; }

// Reads errno when called, so it must run before any other call that may change errno.
std::string Why() { return std::strerror(errno); }

// Removes the temporaries of files[from] onward. A prepare failure passes 0, and a failed rename
// passes its index, because the files before it are already renamed and no longer exist under
// their temporary names. Errors are ignored, and no folder is made here.
void RemoveTemporaries(int clientFd, const std::vector<Prepared>& files, std::size_t from) {
    for (std::size_t i = from; i < files.size(); ++i) {
        const Fd parent = OpenFolderBelow(clientFd, files[i].parent, false);
        if (parent) ::unlinkat(parent.Get(), files[i].temporary.c_str(), 0);
    }
}

// Needs the leading dot, the suffix and more than suffix+1 characters. So ".updating" and
// "..updating" are not matched, but ".x.updating" (11 characters, the shortest TemporaryName
// gives) is.
bool IsTemporaryName(const char* name) {
    static constexpr std::string_view kSuffix = ".updating";
    const std::string_view n(name);
    return n.size() > kSuffix.size() + 1 && n.front() == '.' && n.substr(n.size() - kSuffix.size()) == kSuffix;
}

// Removes the temporaries an updater killed midway (by anything, kill -9 included) left in the
// client folder. The planet content below the client root is not ours to walk; a link is never
// followed; the walk is bounded.
void RemoveStaleTemporaries(int folderFd, int depth, std::size_t& budget, std::size_t& removed) {
    // Caps recursion depth whatever the budget says.
    if (depth > 64) return;
    // fdopendir takes over its descriptor and closedir closes it, so a duplicate is used. That
    // keeps folderFd, owned by the caller, open for the fstatat and openat calls.
    const int dupFd = ::fcntl(folderFd, F_DUPFD_CLOEXEC, 0);
    DIR* dir = dupFd >= 0 ? ::fdopendir(dupFd) : nullptr;
    if (dir == nullptr) {
        if (dupFd >= 0) ::close(dupFd);
        return;
    }
    std::vector<std::string> folders;
    while (const dirent* d = ::readdir(dir)) {
        // The budget is shared by the whole walk and counts every entry read, "." and ".."
        // included; once it reaches zero, every level stops reading.
        if (budget == 0) break;
        --budget;
        const std::string_view name(d->d_name);
        if (name == "." || name == ".." || (depth == 0 && name == kContentFolderName)) continue;
        struct stat st;
        // With AT_SYMLINK_NOFOLLOW a link reports as a link, neither folder nor regular file, so
        // it is skipped.
        if (::fstatat(folderFd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            folders.emplace_back(name);
        } else if (S_ISREG(st.st_mode) && IsTemporaryName(d->d_name) && ::unlinkat(folderFd, d->d_name, 0) == 0) {
            ++removed;
        }
    }
    ::closedir(dir);
    // Subfolders are entered only after this folder's stream is closed, so open directory streams
    // do not pile up with depth.
    for (const std::string& name : folders) {
        // O_NOFOLLOW makes the open fail if the name has become a link since it was listed.
        const Fd sub(::openat(folderFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (sub) RemoveStaleTemporaries(sub.Get(), depth + 1, budget, removed);
    }
}

// Where a file comes in the commit order: the launcher's own executable next to last, the
// client root's version number last, everything else first in walk order. Killed midway, the
// client never shows the new version over old files.
int CommitRank(const Prepared& f) {
    // The version file ranks last only at the client root; a launcher name ranks 1 at any depth.
    // stable_sort keeps walk order within a rank.
    if (f.parent.empty() && f.name == kVersionFileName) return 2;
    if (f.name == kLauncherFileName) return 1;
    return 0;
}

// The whole plan, checked before anything is written.
bool Check(int clientFd, const std::vector<TreeEntry>& entries, std::ostream& report) {
    for (const TreeEntry& e : entries) {
        std::vector<std::string> elements = SplitPath(e.relative);
        if (e.directory) {
            // A missing folder is fine, because it is made when applied; any other error to open
            // it refuses the whole update.
            const Fd folder = OpenFolderBelow(clientFd, elements, false);
            if (!folder && errno != ENOENT) {
                report << "refused: " << e.relative << " (" << Why() << " in the client folder)\n";
                return false;
            }
            continue;
        }
        const std::string name = elements.back();
        elements.pop_back();
        const Fd parent = OpenFolderBelow(clientFd, elements, false);
        if (!parent) {
            if (errno == ENOENT) continue;  // made when applied
            report << "refused: " << e.relative << " (" << Why() << " in the client folder)\n";
            return false;
        }
        struct stat st;
        // A missing target passes. An existing one must be a regular file, since the rename would
        // otherwise replace a link, folder or device.
        if (::fstatat(parent.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
            report << "refused: " << e.relative << " (the client's is not a regular file)\n";
            return false;
        }
    }
    return true;
}

// Notes the failure of a step: the report line, and the error that caused it (errno, taken
// before anything else may change it).
bool Failed(std::ostream& report, const std::string& what, int& error) {
    // Always returns false, so callers can write "return Failed(...)".
    error = errno;
    report << "error: " << what << ": " << std::strerror(error) << "\n";
    return false;
}

// Makes a folder of the staged tree, or copies a staged file to its temporary. A folder it
// had to make is added to `made`; on failure `error` holds the cause.
bool Prepare(int stagingFd, int clientFd, const TreeEntry& e, Prepared& out,
             std::vector<std::vector<std::string>>& made, int& error, std::ostream& report) {
    std::vector<std::string> elements = SplitPath(e.relative);
    if (e.directory) {
        if (OpenFolderBelow(clientFd, elements, false)) return true;
        if (errno != ENOENT) return Failed(report, "cannot open folder " + e.relative, error);
        if (!OpenFolderBelow(clientFd, elements, true))
            return Failed(report, "cannot make folder " + e.relative, error);
        // Only folders this run made are recorded, so RemoveMadeFolders never removes one that
        // existed before.
        made.push_back(elements);
        return true;
    }
    out.relative = e.relative;
    out.name = elements.back();
    elements.pop_back();
    out.parent = elements;
    out.temporary = TemporaryName(out.name);

    const Fd sourceFolder = OpenFolderBelow(stagingFd, out.parent, false);
    const Fd source(sourceFolder ? ::openat(sourceFolder.Get(), out.name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)
                                 : -1);
    struct stat staged;
    if (!source || ::fstat(source.Get(), &staged) != 0)
        return Failed(report, "cannot read staged " + e.relative, error);
    // A staged entry that is not a regular file reports ELOOP, which UpdateClient turns into
    // kRefused rather than kNotApplied.
    if (!S_ISREG(staged.st_mode)) {
        errno = ELOOP;
        return Failed(report, "cannot read staged " + e.relative, error);
    }
    const Fd parent = OpenFolderBelow(clientFd, out.parent, true);
    if (!parent) return Failed(report, "cannot open the folder of " + e.relative, error);
    // Clears a leftover temporary so the O_EXCL create below can succeed. With O_EXCL and
    // O_NOFOLLOW, a link or file planted at that name is never written through.
    if (::unlinkat(parent.Get(), out.temporary.c_str(), 0) != 0 && errno != ENOENT)
        return Failed(report, "cannot remove the stale " + out.temporary, error);
    const Fd target(
        ::openat(parent.Get(), out.temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!target) return Failed(report, "cannot create a temporary for " + e.relative, error);
    const mode_t mode = InstalledMode(staged.st_mode);
    bool ok = CopyAndSync(source.Get(), target.Get()) && ::fchmod(target.Get(), mode) == 0;
    // When run as root, the new file takes the owner and group of the file it replaces, or of the
    // parent folder when there is none.
    if (ok && ::geteuid() == 0) {
        struct stat owner;
        if (::fstatat(parent.Get(), out.name.c_str(), &owner, AT_SYMLINK_NOFOLLOW) != 0) ::fstat(parent.Get(), &owner);
        ok = ::fchown(target.Get(), owner.st_uid, owner.st_gid) == 0 && ::fchmod(target.Get(), mode) == 0;
    }
    if (!ok) {
        // Failed runs before unlinkat, so it records the errno of the failing step, not of the
        // cleanup.
        Failed(report, "cannot copy " + e.relative, error);
        ::unlinkat(parent.Get(), out.temporary.c_str(), 0);
        return false;
    }
    return true;
}

// Removes the folders an update that failed before any rename had made, the deepest first;
// one that holds something (not ours) stays.
void RemoveMadeFolders(int clientFd, const std::vector<std::vector<std::string>>& made) {
    // Walks made in reverse, which the comment above calls deepest first. unlinkat with
    // AT_REMOVEDIR fails on a folder that is not empty, so such a folder stays.
    for (auto folder = made.rbegin(); folder != made.rend(); ++folder) {
        std::vector<std::string> parentElements = *folder;
        const std::string name = parentElements.back();
        parentElements.pop_back();
        const Fd parent = OpenFolderBelow(clientFd, parentElements, false);
        if (parent) ::unlinkat(parent.Get(), name.c_str(), AT_REMOVEDIR);
    }
}

// ENOSPC is no room on the volume; EDQUOT is an exhausted quota.
bool IsFullDisk(int error) { return error == ENOSPC || error == EDQUOT; }

// The volume a failed copy wrote to, with the room the whole copy needs there.
FullDisk MeasureFullDisk(const std::string& client, const std::vector<std::string>& folder,
                         const std::vector<TreeEntry>& entries) {
    std::string path = client;
    for (const std::string& element : folder) path += "/" + element;
    FullDisk full;
    full.volume = GetVolumeRoot(path);
    // Falls back to the client path when no volume root is found.
    if (full.volume.empty()) full.volume = client;
    // Sums every staged file, not just those left. With files of 10, 20 and 30 bytes, needed is 60
    // even if the third copy failed.
    for (const TreeEntry& e : entries)
        if (!e.directory) full.needed += e.size;
    return full;
}

}  // namespace

std::string UnsafeStagingLine(const std::string& why) {
    std::string line = kUnsafeStagingLinePrefix;
    // Line breaks become spaces so the reason stays on one line: "a\nb" gives the prefix, then "a
    // b" and a newline.
    for (const char c : why) line += c == '\n' || c == '\r' ? ' ' : c;
    return line + "\n";
}

std::string FullDiskLine(const FullDisk& fullDisk) {
    // The prefix, the byte count, a space, then the volume: with needed 60 and volume "/home",
    // that is the prefix followed by "60 /home".
    return kFullDiskLinePrefix + std::to_string(fullDisk.needed) + " " + fullDisk.volume + "\n";
}

int UpdateClient(const std::string& staging, const std::string& client, std::ostream& report,
                 const AppliedHook& afterApplied, FullDisk* fullDisk, std::string* unsafeStaging) {
    const uid_t asker = AskingUser();
    std::string why;
    bool refused = false;
    const Fd stagingFd = OpenStagingFolder(staging, asker, why, refused);
    // The refused flag separates a folder that could not be opened (kNotApplied) from one judged
    // unsafe (kUnsafeStaging).
    if (!stagingFd && !refused) {
        report << "error: cannot open " << why << "\n";
        return kNotApplied;
    }
    if (!stagingFd) {
        report << "refused: the staging folder " << staging << " (" << why << ")\n";
        if (unsafeStaging != nullptr) *unsafeStaging = why;
        return kUnsafeStaging;
    }
    const Fd clientFd(::open(client.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!clientFd) {
        report << "error: cannot open " << client << ": " << Why() << "\n";
        return kNotApplied;
    }
    std::vector<TreeEntry> entries;
    std::string offending;
    switch (WalkTree(stagingFd.Get(), entries, offending)) {
        case WalkResult::Ok: break;
        case WalkResult::NotPlain:
            report << "refused: " << offending << " (not a regular file or folder)\n";
            return kRefused;
        case WalkResult::Failed:
            report << "error: cannot list the staging folder: " << Why() << "\n";
            return kNotApplied;
    }
    for (const TreeEntry& e : entries) {
        // Each staged entry is judged against the asking user; the first unsafe one ends the
        // update before anything is written.
        if (StagedEntryIsSafe(e, asker, why)) continue;
        report << "refused: the staging folder " << staging << " (" << why << ")\n";
        if (unsafeStaging != nullptr) *unsafeStaging = why;
        return kUnsafeStaging;
    }
    // Runs before the stale cleanup and before any copy, so a refused plan leaves the client
    // folder untouched.
    if (!Check(clientFd.Get(), entries, report)) return kRefused;

    std::size_t budget = kStaleTemporaryWalkLimit;
    std::size_t stale = 0;
    RemoveStaleTemporaries(clientFd.Get(), 0, budget, stale);
    if (stale > 0) report << "removed " << stale << " temporaries of an earlier run that did not finish\n";

    std::vector<Prepared> files;
    std::vector<std::vector<std::string>> made;
    for (const TreeEntry& e : entries) {
        Prepared p;
        int error = 0;
        if (!Prepare(stagingFd.Get(), clientFd.Get(), e, p, made, error, report)) {
            RemoveTemporaries(clientFd.Get(), files, 0);
            RemoveMadeFolders(clientFd.Get(), made);
            // ELOOP or ENOTDIR from a staged or client path refuses the update. A full disk is
            // measured and reported, and any other error is kNotApplied.
            if (error == ELOOP || error == ENOTDIR) return kRefused;
            if (!IsFullDisk(error)) return kNotApplied;
            // For a file this is its parent folder; for a folder entry it is the folder itself,
            // the place where the write failed.
            std::vector<std::string> folder = SplitPath(e.relative);
            if (!e.directory) folder.pop_back();
            const FullDisk full = MeasureFullDisk(client, folder, entries);
            report << "error: the disk is full: the update needs " << full.needed << " bytes on " << full.volume
                   << "\n";
            if (fullDisk != nullptr) *fullDisk = full;
            return kDiskFull;
        }
        // Only files go to the commit list; folders already exist after Prepare.
        if (!e.directory) files.push_back(std::move(p));
    }
    std::stable_sort(files.begin(), files.end(),
                     [](const Prepared& a, const Prepared& b) { return CommitRank(a) < CommitRank(b); });

    auto& disk = Vel::Platform::FileDurability::Current();
    // Each rename is followed by a sync of its folder before the hook hears the count of files
    // applied (i+1).
    for (std::size_t i = 0; i < files.size(); ++i) {
        const Prepared& f = files[i];
        const Fd parent = OpenFolderBelow(clientFd.Get(), f.parent, false);
        const bool renamed =
            parent && disk.RenameAt(parent.Get(), f.temporary.c_str(), parent.Get(), f.name.c_str()) == 0;
        if (!renamed) {
            report << "error: cannot put " << f.relative << " in place: " << Why() << "\n";
            // Files before i are reported applied, and the rest not applied. With 5 files and the
            // third rename failing (i=2), there are two "applied" lines, three "not applied"
            // lines, the temporaries of files 2 to 4 are removed, and the result is
            // kPartlyApplied.
            for (std::size_t k = 0; k < files.size(); ++k)
                report << (k < i ? "applied: " : "not applied: ") << files[k].relative << "\n";
            RemoveTemporaries(clientFd.Get(), files, i);
            // A failure on the first rename changed nothing in the client folder, so it counts as
            // not applied.
            return i == 0 ? kNotApplied : kPartlyApplied;
        }
        disk.Sync(parent.Get());
        if (afterApplied) afterApplied(i + 1);
    }
    report << "updated " << files.size() << " files\n";
    return kDone;
}

}  // namespace Updater
