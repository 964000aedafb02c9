#pragma once
// The last two stages of an update run: the downloaded packages are unpacked into the staging
// folder's "update" folder, and the updater executable moves the unpacked files into the client
// folder, run elevated when needed. RunProcessAndWait also serves the content move.
//
// Contract:
// - Everything here runs on the update pool's thread. The abort flag, the applying flag and
//   the shutting-down flag are the update manager's (its lock).
// - ExtractDownloads unpacks every entry's package (ZipExtractor) below "update" + the entry's
//   folder, each capped at the entry's size. A package must yield the entry's file with the
//   list's size and SHA-1 and nothing else (no folder, no other file); the list must not name
//   a path twice. Otherwise, and for a package that cannot be opened or unpacked (also a
//   hostile one), it throws UpdateException 7 whose cause names the package and what it held
//   or why it was refused. A file-system failure throws UpdateException 5 naming the path and
//   the system's text; a full disk names the temporary folder and the room the rest of the
//   unpacking needs. Nothing is applied before every package has passed.
//   Every unpacked entry file gets one modification and access time, taken once before the
//   first package (Linux keeps no settable creation time).
// - Modes: the updater installs the staged file's mode. A package entry that records no Unix
//   mode gets the installed file's present mode, else 0644, or 0755 for one of the program's
//   executables (IsProgramExecutable); the staged updater is always executable.
// - RunProcessAndWait starts the program (elevated: through the elevation command, the
//   parameter "trailstarter.elevationCommand", "pkexec" by default) in a process group of its
//   own, which the signals a terminal sends to the launcher's group do not reach (it keeps the
//   launcher's session and terminal), and waits for it in 500 ms
//   steps. Result 2: the elevation was dismissed (the elevation command's 126); 1: exit code
//   0; 0: another exit code of a run that is not strict. It throws UpdateException 6 when the
//   program cannot be started or waited for, when a strict run exits non-zero (a death by
//   signal counts as non-zero), and when the elevation command refuses (127); its failure
//   names the cause where one is known (the elevation command is not installed or refused,
//   the updater's exit code; a 127 whose standard error says the program could not be run is
//   named by that line, ElevationRunFailure, never as a refusal). The program's standard output goes to a pipe that is read while
//   it runs (the first kilobytes kept). With reasonInCause its standard error is read the same
//   way, and the failure of a strict run that exits non-zero gives, under the exit code, the
//   reason the updater wrote there (UpdaterReason), behind a lead-in in the player's language. The updater's exit code kUpdaterFullDisk (its disk or
//   quota is full, nothing applied) throws UpdateException 6 whether the run is strict or not,
//   with FullDiskCause of the line it wrote; so does its kUpdaterUnsafeStaging (a staging
//   folder another user could have changed), with UnsafeStagingCause. At shutdown the wait gives up with
//   UpdateException 2, leaving the program to finish on its own.
// - RunUpdater runs the updater (a freshly delivered one in "update" is preferred) with
//   "--update-client", the update and the client folders; plainly when the client folder is
//   writable, else elevated; a plain run that fails is repeated elevated, except for a full
//   disk (no password makes room on it); a dismissed elevation asks the prompt (string 105)
//   until it is cancelled (false). While it runs, the update cannot be aborted
//   (UpdateManager::Abort refuses). Each updater it starts is recorded in the staging folder
//   (RecordStagingProcess), which then stays while that updater lives.
// - An updater that cannot be run (missing, not a file, executable by no one, on a file system
//   mounted noexec) fails RunProcessAndWait with that cause: checked before an elevated start
//   (the elevation command's 127 would read as a refusal), and when a plain start is refused
//   (EACCES).
// - A fresh updater on a file system mounted noexec (a hardened /tmp) runs from a copy in the
//   folder Platform::ChooseProgramDirectory gives (the player's own, closed to others, not
//   noexec), removed after the run but kept when the wait gave up at shutdown; without such a
//   folder the installed updater runs, which puts the new one in place with the other files,
//   unless it cannot be run either.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "delivery/update/FileList.h"
#include "delivery/update/UpdateErrorPrompt.h"
#include "foundation/time/Clock.h"

namespace Vel::UpdateManager {

// The staging record of an update run; every folder is absolute and ends in "/".
struct UpdateFolders {
    std::string root;
    std::string download;  // the packages, each at its cached zip path
    std::string update;    // the unpacked files, in the client folder's layout
    std::string client;    // the installation root
};

// The updater below an installation (or the "update" folder).
inline constexpr const char* kUpdaterRelativePath = "bin32/SolvendaUpdater";
// The game client's file name in bin64/ and bin32/, before the launcher's name suffix.
inline constexpr const char* kClientFileName = "Solvenda";
inline constexpr auto kShortExtractPause = std::chrono::milliseconds(150);
inline constexpr auto kShortExtractLimit = std::chrono::milliseconds(250);

// The launcher ("Trailstarter", or with a suffix as "Trailstarter_beta") in any folder, the
// game client ("Solvenda", or with a suffix) in bin64/ and bin32/, and the updater.
bool IsProgramExecutable(const std::string& path);

// The updater's exit code for a full disk or quota; its standard output then holds the line
// kUpdaterFullDiskPrefix + the bytes the copy needs (decimal) + " " + the volume's mount point.
inline constexpr int kUpdaterFullDisk = 6;
inline constexpr const char* kUpdaterFullDiskPrefix = "full-disk ";

// The updater's exit code for a staging folder it refused (another user could have changed it);
// its standard output then holds the line kUpdaterUnsafeStagingPrefix + why.
inline constexpr int kUpdaterUnsafeStaging = 7;
inline constexpr const char* kUpdaterUnsafeStagingPrefix = "unsafe-staging ";

// The cause the player reads (string 1355): the staging folder and the updater's why.
std::string UnsafeStagingCause(const std::string& folder, const std::string& updaterOutput);

// The cause the player reads: "There is not enough space on " + the mount point + " to apply
// the update: it needs " + the size + " free there."; without such a line, a text that names
// no disk.
std::string FullDiskCause(const std::string& updaterOutput);

void ExtractDownloads(const FileList& list, const UpdateFolders& folders, std::uint64_t fileWeight,
                      IClock& clock = DefaultClock());

// Sets the file's modification and access time; every failure is ignored.
void SetFileTimeFromSystemTime(const std::string& path, std::chrono::system_clock::time_point time);

struct LaunchDescription {
    std::string file;  // absolute
    std::vector<std::string> arguments;
    bool runas = false;                    // elevated
    bool reasonInCause = false;            // a failure names the updater's reason (its standard error)
    std::function<void(pid_t)> onStarted;  // told the started process's id, when set
};

// The reason in the updater's standard error: its "error: " and "refused: " lines (the report's
// other lines are not), the first few, each cut to a bound at a character's boundary, joined by
// newlines; empty when there is none. Kept in English, as the updater writes them.
std::string UpdaterReason(const std::string& errorOutput);

// "trailstarter.elevationCommand", else "pkexec".
std::string ElevationCommand();

// The line of the elevation command's standard error that says it could not run the program
// (pkexec: "Cannot run program …", "Error executing PATH: …"), cut to 300 bytes; "" when it says
// none (a refusal).
std::string ElevationRunFailure(const std::string& errorOutput);

int RunProcessAndWait(const LaunchDescription& description, bool strict);

bool RunUpdater(const UpdateFolders& folders, std::uint64_t applyWeight, IUpdateErrorPrompt& prompt);

}  // namespace Vel::UpdateManager
