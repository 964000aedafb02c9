#pragma once
// The update run's staging folders under the temporary folder: who holds one, and removing
// them without ever reaching outside them.
//
// Contract:
// - A staging folder is a folder named by the pattern "%%%%-%%%%-%%%%-%%%%-SF_Update" (each
//   "%" a hexadecimal digit) directly under the temporary folder, owned by us. It is held while
//   its run holds the flock of its ".owner.lock" (a lock file that is still empty and younger
//   than kStagingGrace belongs to a run that is about to take it), and while the updater the
//   run started lives: the run records it (".updater": process id and start time), because
//   the updater outlives a launcher that ends while it applies, and an elevated updater
//   cannot inherit the lock.
// - RemoveStagingFolder removes a folder unless a recorded updater still lives; it never
//   removes files under a running updater.
// - RemoveStaleStagingFolders removes every staging folder of ours that nobody holds. A folder
//   without a lock file is removed once it is older than kStagingGrace. Other users' folders,
//   links and anything that is not a folder are left alone.
// - Removal is confined: every step goes through descriptors opened without following links,
//   so a link inside (or one put in place of a folder meanwhile) is removed itself, never
//   followed. Failures leave what could not be removed; nothing throws.
// - Any thread; no state of its own.

#include <sys/types.h>

#include <chrono>
#include <string>

namespace Vel::UpdateManager {

inline constexpr const char* kStagingPattern = "%%%%-%%%%-%%%%-%%%%-SF_Update";
inline constexpr const char* kStagingLockName = ".owner.lock";
inline constexpr const char* kStagingProcessName = ".updater";
inline constexpr auto kStagingGrace = std::chrono::seconds(60);

bool IsStagingName(const std::string& name);

// Records, in the staging folder root, the process that works on it (the updater).
void RecordStagingProcess(const std::string& root, pid_t pid);

// True when the folder was removed (or is gone); false when a recorded process still lives or
// the removal failed.
bool RemoveStagingFolder(const std::string& root);

// Removes the staging folders below tempDir that no live run or updater holds.
void RemoveStaleStagingFolders(const std::string& tempDir);

}  // namespace Vel::UpdateManager
