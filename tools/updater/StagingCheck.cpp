/*
 * Decides whether a staging folder may be installed from, on behalf of the user that AskingUser
 * finds. OpenStagingFolder resolves the path, walks it again from "/" by descriptor, and judges
 * each folder above the staging folder with AncestorIsSafe before stepping into its child. It then
 * judges the staging folder itself and returns the checked descriptor. StagedEntryIsSafe judges
 * entries found below it, and each refusal leaves its reason in `why`.
 */
#include "StagingCheck.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "platform/Environment.h"

namespace Updater {
namespace {

bool OthersMayWrite(mode_t mode) { return (mode & (S_IWGRP | S_IWOTH)) != 0; }

std::string Owner(uid_t uid) { return "user " + std::to_string(uid); }

// A folder above the staging folder: another user who owns it, or any user where it is open
// to all without the sticky bit, could rename the staging folder away and put another there.
bool AncestorIsSafe(const struct stat& st, uid_t asker, const std::string& path, std::string& why) {
    if (st.st_uid != 0 && st.st_uid != asker) {
        why = path + " belongs to " + Owner(st.st_uid);
        return false;
    }
    // Only the bit for all users and the sticky bit are read: /tmp at 1777 passes, while a folder
    // at 0777 is refused.
    if ((st.st_mode & S_IWOTH) != 0 && (st.st_mode & S_ISVTX) == 0) {
        why = path + " may be changed by every user";
        return false;
    }
    return true;
}

}  // namespace

uid_t AskingUser() {
    if (::geteuid() == 0) {
        // Only a process running as root takes PKEXEC_UID; otherwise, or when the variable is
        // absent or unparsable, the real user ID is the asker.
        if (const std::optional<std::string> value = Vel::Platform::EnvironmentValue("PKEXEC_UID")) {
            unsigned long uid = 0;
            const char* end = value->data() + value->size();
            const auto parsed = std::from_chars(value->data(), end, uid);
            // The value must be decimal digits read to its very end: "1000" gives 1000, while "",
            // "1000x", " 1000", "-1" or anything at UINT_MAX or above falls back to getuid.
            if (parsed.ec == std::errc() && parsed.ptr == end && !value->empty() && uid < UINT_MAX)
                return static_cast<uid_t>(uid);
        }
    }
    return ::getuid();
}

Fd OpenStagingFolder(const std::string& staging, uid_t asker, std::string& why, bool& refused) {
    refused = false;
    // realpath resolves every link once; the walk below refuses any link it meets, so a path
    // changed after this call fails instead of being redirected.
    char* resolved = ::realpath(staging.c_str(), nullptr);
    if (resolved == nullptr) {
        why = staging + ": " + std::strerror(errno);
        return {};
    }
    const std::string path(resolved);
    std::free(resolved);
    Fd current(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat st;
    if (!current || ::fstat(current.Get(), &st) != 0) {
        why = std::string("/: ") + std::strerror(errno);
        return {};
    }
    const std::vector<std::string> elements = SplitPath(path);
    std::string shown = "/";
    for (const std::string& element : elements) {
        if (!AncestorIsSafe(st, asker, shown, why)) {
            refused = true;
            return {};
        }
        // Builds the shown path without a doubled slash: "/home/p/staging" is shown as "/",
        // "/home", "/home/p", then "/home/p/staging".
        shown += (shown.size() > 1 ? "/" : "") + element;
        Fd next(::openat(current.Get(), element.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next || ::fstat(next.Get(), &st) != 0) {
            // A link swapped in since the path was resolved is a refusal.
            refused = errno == ELOOP;
            why = shown + ": " + std::strerror(errno);
            return {};
        }
        current = std::move(next);
    }
    // From here on a failure is a refusal, because the folder was opened and only its owner or
    // modes fail. A staging path of "/" has no elements, so "/" itself is judged here.
    refused = true;
    if (st.st_uid != asker) {
        why = shown + " belongs to " + Owner(st.st_uid) + ", not to " + Owner(asker) + " who asked for the update";
        return {};
    }
    if (OthersMayWrite(st.st_mode)) {
        why = shown + " may be changed by other users";
        return {};
    }
    refused = false;
    return current;
}

bool StagedEntryIsSafe(const TreeEntry& entry, uid_t asker, std::string& why) {
    if (entry.owner != asker) {
        why = entry.relative + " belongs to " + Owner(entry.owner) + ", not to " + Owner(asker);
        return false;
    }
    if (OthersMayWrite(entry.mode)) {
        why = entry.relative + " may be changed by other users";
        return false;
    }
    return true;
}

}  // namespace Updater
