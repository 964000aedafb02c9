#pragma once
// Replaces a file in one step: the new bytes go to a temporary file beside it, are written and
// synced, and the temporary is renamed over the file; then the folder is synced so that the
// rename lasts. A process killed at any moment leaves the old file or the new one whole, never
// a part of one. Every write, sync, rename and removal goes through FileDurability, so that a
// test can fail any of them or end the process after any one.
//
// Contract:
// - folder is an open folder; name and temporaryName are names in it (no "/"), the temporary
//   one the caller's alone to use (the caller's lock keeps other writers away).
// - The temporary is made afresh (O_EXCL, O_NOFOLLOW) with options.mode less the umask; whatever
//   lay at temporaryName (a killed run's leftover, a link) is removed, as a link and never
//   followed, and the temporary made once more.
// - options.prepare, when set, runs on the new temporary before its first byte (its owner and
//   mode, say); false from it fails the write with the errno it leaves.
// - options.durable false leaves out both syncs: for a file whose replacement only has to be
//   ordered against a killed process, made durable by a later sync of the caller's.
// - Returns kNone when the file is in place. Otherwise the step that failed, with errno set,
//   the temporary removed and the file as it was. A failed sync of the folder after the rename
//   does not fail the write (the file is in place; only its lasting through a power loss is
//   not sure).
// - options.written, when set, receives the temporary's status taken after its sync: the
//   file's identity once it is in place.
// - A short write is continued and EINTR retried; a write that takes no byte fails with ENOSPC.

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

namespace Vel::Platform {

struct AtomicWriteOptions {
    mode_t mode = 0666;
    bool durable = true;
    std::function<bool(int fd)> prepare;
    struct stat* written = nullptr;
};

// The step of a replacement that failed.
enum class AtomicWriteFailure {
    kNone,
    kMake,    // removing what lay at the temporary name, making or preparing the temporary
    kWrite,   // writing, syncing or closing the temporary
    kRename,  // putting the temporary in place
};

AtomicWriteFailure WriteFileAtomically(int folder, const std::string& name, const std::string& temporaryName,
                                       std::string_view bytes, const AtomicWriteOptions& options);

}  // namespace Vel::Platform
