/*
 * Hands an open file to uid:gid, and skips chown when the file already has that owner.
 */
#include "platform/FileOwner.h"

#include <sys/stat.h>
#include <unistd.h>

#include "platform/FileDurability.h"

namespace Vel::Platform {

bool GiveToOwner(int fd, uid_t uid, gid_t gid) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    if (st.st_uid == uid && st.st_gid == gid) return true;
    // A failed chown is still success unless the effective user is root.
    return FileDurability::Current().Chown(fd, uid, gid) == 0 || ::geteuid() != 0;
}

}  // namespace Vel::Platform
