#pragma once
// The updater's "--update-client" half: every file of the staging folder is put in place in
// the client folder, keeping the staged layout and mode bits.
//
// Contract:
// - Nothing is written before the whole plan is checked: a staged entry that is not a regular
//   file or folder (a symbolic link above all), and a client path that crosses a symbolic
//   link or a file where a folder must be, refuse the update (kRefused) with the client
//   untouched. Nothing is ever written outside the client folder.
// - Each file is first copied to a temporary name in its target's own folder and fsynced
//   (with the staged permission bits less set-id bits and the write bits of the group and
//   others, so a file is installed 0644 or 0755 whatever the player's umask; as root, owned
//   like the file it replaces or else like its folder). A folder it makes is 0755. Only when every copy is ready are they renamed over
//   their targets one by one, each rename followed by an fsync of the folder. So a file is at
//   any moment either old or new, never torn, even when the updater is killed; a running
//   program's file is replaced this way too. The temporaries (".NAME.updating") that an
//   earlier run left when it was killed are removed first, anywhere in the client folder but
//   the planet content (public_users_data/), never through a link.
// - Renames follow the staging walk, except that the launcher's own executable ("Trailstarter",
//   in any folder) comes after every other file and the client root's "version.txt" last of
//   all: an updater killed midway leaves the old version number, so the launcher updates
//   again (checking every file by hash) instead of trusting half-new files.
// - The copies' writes and syncs, the renames and the folder syncs go through
//   Vel::Platform::FileDurability, so a test can watch their order.
// - Exit codes: kDone only when every file is in place; kNotApplied when it failed before any
//   file was replaced (temporaries and the folders it made removed); kDiskFull when that
//   failure was a full disk or quota (ENOSPC, EDQUOT) while copying or making folders, the
//   client untouched as for kNotApplied; kPartlyApplied when it failed midway, after
//   reporting which files were applied and which not. 126 and 127 are never used (they are
//   the elevation command's own).
// - A full disk fills `fullDisk`: the mount point of the volume the write failed on (as
//   GetVolumeRoot gives it, ending in "/") and the room the copy needs there, the bytes of
//   every staged file (all copies exist before the first is put in place). The executable
//   tells the launcher by one line on its standard output, FullDiskLine: "full-disk " + the
//   bytes in decimal + " " + the mount point + "\n" (the mount point last: it may hold
//   spaces), and exits with kDiskFull. A pipe needs no room on any disk, so the line gets
//   through however full the disks are.
// - The staging folder is taken only as StagingCheck allows: it, everything in it and every
//   folder above it must be such that no user but the one who asked for the update (and root)
//   could have changed what it holds; otherwise kUnsafeStaging, with the client untouched.
// - Every outcome is reported as lines on `report`. Single-threaded.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>

namespace Updater {

inline constexpr const char* kVersionFileName = "version.txt";
inline constexpr const char* kLauncherFileName = "Trailstarter";
// The planet content below the client root: not the update's, never walked by it.
inline constexpr const char* kContentFolderName = "public_users_data";
// The entries the search for stale temporaries looks at, at most.
inline constexpr std::size_t kStaleTemporaryWalkLimit = 200000;

enum ExitCode : int {
    kDone = 0,
    kBadCommandLine = 1,
    kRefused = 2,
    kNotApplied = 3,
    kPartlyApplied = 4,
    kMoveFailed = 5,
    kDiskFull = 6,
    kUnsafeStaging = 7,
};

struct FullDisk {
    std::string volume;        // mount point, ending in "/"
    std::uint64_t needed = 0;  // bytes
};

inline constexpr const char* kFullDiskLinePrefix = "full-disk ";
std::string FullDiskLine(const FullDisk& fullDisk);

// Called after each file has been renamed into place, with the number applied so far (tests
// stop the updater there).
using AppliedHook = std::function<void(std::size_t applied)>;

// A refused staging folder is told to the launcher by one line on standard output:
// "unsafe-staging " + what was refused and why (one line) + "\n"; `unsafeStaging` gets the why.
inline constexpr const char* kUnsafeStagingLinePrefix = "unsafe-staging ";
std::string UnsafeStagingLine(const std::string& why);

int UpdateClient(const std::string& staging, const std::string& client, std::ostream& report,
                 const AppliedHook& afterApplied = {}, FullDisk* fullDisk = nullptr,
                 std::string* unsafeStaging = nullptr);

}  // namespace Updater
