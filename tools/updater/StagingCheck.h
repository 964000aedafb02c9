#pragma once
// The staging folder an updater takes its files from: only one that the player who asked for
// the update alone could have filled. An updater run as root through pkexec installs whatever
// the folder holds, so another user who could change it could install anything.
//
// Contract:
// - AskingUser is the player who asked: the user pkexec names (PKEXEC_UID) when the updater
//   runs as root through it, else the real user of the process.
// - OpenStagingFolder resolves the path once, then opens it from "/" one element at a time
//   without following a link (a link swapped in after the resolution fails the open) and
//   checks each folder on the way by its descriptor: every folder above the staging folder
//   belongs to root or to the asker, and one that every user may write has the sticky bit;
//   the staging folder belongs to the asker and neither its group nor other users may write
//   it. The descriptor returned is the one checked: everything below is opened from it. On a
//   refusal it returns an empty descriptor, `refused` is true and `why` says what was refused
//   and why; a folder that cannot be opened (it does not exist) is no refusal: `why` names it
//   with the system's reason.
// - StagedEntryIsSafe holds for a file or folder below the staging folder that belongs to the
//   asker and that neither its group nor other users may write; otherwise `why` says why.
// - No shared state; any thread.

#include <sys/types.h>

#include <string>

#include "UpdaterFiles.h"

namespace Updater {

uid_t AskingUser();

Fd OpenStagingFolder(const std::string& staging, uid_t asker, std::string& why, bool& refused);

bool StagedEntryIsSafe(const TreeEntry& entry, uid_t asker, std::string& why);

}  // namespace Updater
