#pragma once
// Named single-instance objects: a lock file "<name>.lock" in each of the user's runtime
// folders, held with flock for as long as the object is held; and, among the same private
// folders, the one to run a program of ours from.
//
// Contract:
// - The runtime folders are chosen from the effective user id alone, never from the session's
//   variables ($XDG_RUNTIME_DIR, $TMPDIR, $XDG_CACHE_HOME, $HOME): a start from a desktop session
//   and one from `su` or `sudo -u` of the same player find the same object. The candidates, in
//   this fixed order: "/run/user/<uid>" (logind's: never made here, and it may come at a login or
//   go at a logout while we run); "/tmp/trailstarter-<uid>", made 0700 when missing;
//   "<home>/.cache/trailstarter-<uid>" with the home folder from the user database, made 0700
//   with its missing parents when the temp folder cannot be used, else taken only when an
//   earlier start made it. A folder is used only when it is a real folder (not a link) owned by
//   the user and closed to everyone else, and short enough that a socket in it fits a Unix
//   socket address (kMaxRuntimeDirectoryLength): so a folder that another user made first, or
//   one open to others, is never taken for a running instance. The same folder reached twice
//   counts once.
// - The lasting folder is the temp folder, else the cache folder; it stays from one start to the
//   next whatever logind does. Create takes the object in every usable candidate, in the order
//   above, and the lasting folder's is always among them; Exists and a second Create look in all
//   of them. So whichever folders came or went between two starts, or while two starts ran at
//   once, both take the lasting folder's lock and only one of them holds it.
// - The primary folder (RuntimeDirectoryChoice::path) is the lasting folder, or the user's
//   runtime folder when there is none; new files beside the object (the activation socket) go
//   there, and LockPath names the lock file there.
// - ChooseProgramDirectory picks, by the same places and rules, the first folder to run a
//   program of ours from when the temporary folder cannot (mounted noexec): a folder whose file
//   system is mounted noexec (IsMountedNoexec) is passed over as one not usable (EACCES). What
//   it picks is the player's own and closed to everyone else, so no other user can put a
//   program there.
// - Tests move the places (RuntimeFolderPlaces): in-process with the parameter, and for the
//   programs they start with $TRAILSTARTER_TEST_RUNTIME_DIR (stands for "/run/user/<uid>") and
//   $TRAILSTARTER_TEST_FALLBACK_ROOT (stands for "/" before "tmp/" and as the parent of
//   "home/", the home folder). With one of them set, the places the other stands for are none,
//   so a test never touches the real folders. No session sets these.
// - Create: "New" when we took the lock in every folder; "Existed" when another open file holds
//   it in one of them (we then hold none); "Failed" when no runtime folder can be used or the
//   primary folder's file cannot be opened or locked (last error set). A failure in another
//   folder (the runtime folder removed under us, a full file system) passes that folder over.
// - An abandoned object (its holder died) is simply free again: the kernel drops the lock.
// - Wait polls for the lock in the folders Create found until the time-out (negative: no limit)
//   on the monotonic clock; between polls it holds none of them.
// - Exists asks whether someone holds the object in any folder without creating the file and
//   without taking the lock even briefly (it reads the kernel's lock table), so it never makes
//   a starting holder fail.
// - Descriptors are opened close-on-exec, so a started program never inherits the lock.
// - One object per instance; not shared between threads without outside locking.

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

namespace Vel::Platform {

// A runtime folder this long still leaves room in a socket address (107 bytes) for "/", a
// 16-digit name and ".sock".
inline constexpr std::size_t kMaxRuntimeDirectoryLength = 85;

struct RuntimeDirectoryChoice {
    std::string path;                // the primary folder; empty when none can be used
    std::vector<std::string> paths;  // every folder used, in the order the objects are taken
    std::string refused;             // the last folder that could not be used, if any
    int error = 0;                   // why (an errno value)
};

// Where the runtime folder may be.
struct RuntimeFolderPlaces {
    std::string userRuntime;  // the user's own runtime folder, "/run/user/<uid>"
    std::string temp;         // the shared temp folder, "/tmp"
    std::string home;         // the user's home folder; "" when the user has none
};

// The places of uid: the system's, or the test seams' (see the contract).
RuntimeFolderPlaces DefaultRuntimeFolderPlaces(uid_t uid);

// Chooses the runtime folders of uid among places (see the contract), making the lasting one
// when needed.
RuntimeDirectoryChoice ChooseRuntimeDirectory(uid_t uid, const RuntimeFolderPlaces& places);
// The same for the effective user at the default places.
RuntimeDirectoryChoice ChooseRuntimeDirectory();
// The primary folder, or "" when none can be used.
std::string RuntimeDirectory();

// The folder to run a program of ours from (see the contract), making it when needed.
RuntimeDirectoryChoice ChooseProgramDirectory(uid_t uid, const RuntimeFolderPlaces& places);
// The same for the effective user at the default places.
RuntimeDirectoryChoice ChooseProgramDirectory();

// True when the file system that holds path is mounted noexec; false when that cannot be told.
bool IsMountedNoexec(const std::string& path);

class InstanceObject {
public:
    enum class Result { New, Existed, Failed };

    InstanceObject() = default;
    ~InstanceObject();
    InstanceObject(const InstanceObject&) = delete;
    InstanceObject& operator=(const InstanceObject&) = delete;

    Result Create(const std::string& name);
    // After Existed: waits for the holder to let go; true when we hold it then.
    bool Wait(int timeoutMs);
    bool IsHeld() const { return held_; }
    void Release();

    static bool Exists(const std::string& name);
    // The lock file in the primary folder; "" when no runtime folder can be used.
    static std::string LockPath(const std::string& name);

private:
    // Tries every lock in order; on a refusal lets go of those it took. 0, or the errno.
    int LockAll();

    struct LockFile {
        int fd;
        bool primary;  // the primary folder's: it must lock, where another may be passed over
    };
    std::vector<LockFile> locks_;  // one per folder, in the order of the choice
    bool held_ = false;
};

}  // namespace Vel::Platform
