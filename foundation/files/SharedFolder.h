#pragma once
// The folder that the players of a group share ("public_users_data/", below the folder that the
// machine setting names or below the installation), and the way to every file of ours below it:
// by descriptors, never through a link that one of those players planted in place of a folder.
//
// Contract:
// - SetSharedFolder publishes the shared folder (the user folders do, whenever they publish the
//   content folder); "" publishes none. The shared folder and every folder above it are taken as
//   they are, links and all: the player or the administrator chose them, and they may lie on a
//   linked disk.
// - Below the shared folder no link is ever followed. FileFolder opens the shared folder by its
//   path, then each folder below it with openat(O_NOFOLLOW | O_DIRECTORY), and its operations
//   act on one name in the folder reached (open with O_NOFOLLOW, fstatat without following,
//   unlinkat). A link (or a file) in place of a folder fails the walk with the system's ELOOP
//   or ENOTDIR; nothing is followed, made or removed there. A ".." below the shared folder fails
//   the walk with EINVAL.
// - A path lies below the shared folder when its elements ('\' read as '/', empty and "."
//   elements dropped) begin with all of the shared folder's and go on; a relative side is made
//   absolute (against the working folder) when the other is absolute. For any other path the
//   folder that holds its last element is taken as it is, and only that element is never
//   followed.
// - With create, the missing folders on the way are made, 0777 less the umask: the trusted part
//   with its parents, every folder below the shared folder one at a time with mkdirat (one that
//   exists is taken as it is, and a link there still fails the walk).
// - Nothing throws but allocation. Failures give -1 or false with errno set; a FileFolder keeps
//   the errno of its failed walk in Error(). The walk costs one open and one openat per folder
//   below the shared folder; nothing is stat'ed on the way.
// - Any thread. The published folder is read under a small lock and copied; a FileFolder belongs
//   to one thread at a time.

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>
#include <utility>

void SetSharedFolder(std::string folder);
std::string GetSharedFolder();

// True when path lies below the shared folder (the shared folder itself does not).
bool LiesBelowSharedFolder(std::string_view path);

// One folder, open by descriptor, reached as the contract says, and the name of one element in
// it. The descriptor closes with the object.
class FileFolder {
public:
    // The folder that holds path's last element; Name() is that element.
    static FileFolder Holding(std::string_view path, bool create = false);
    // The folder that path names; Name() is empty.
    static FileFolder Of(std::string_view folder, bool create = false);
    // The folder root + below, every element of below walked without following a link whatever
    // the shared folder is; root is taken as it is. Name() is empty.
    static FileFolder Below(std::string_view root, std::string_view below, bool create = false);

    FileFolder(FileFolder&& other) noexcept;
    FileFolder& operator=(FileFolder&& other) noexcept;
    FileFolder(const FileFolder&) = delete;
    FileFolder& operator=(const FileFolder&) = delete;
    ~FileFolder();

    bool IsOpen() const noexcept { return fd_ >= 0; }
    int Descriptor() const noexcept { return fd_; }
    // The errno of the failed walk; 0 when the folder is open.
    int Error() const noexcept { return error_; }
    const std::string& Name() const noexcept { return name_; }
    // Hands the descriptor to the caller, who closes it; the object is closed afterwards.
    int Release() noexcept;

    // openat(name, flags | O_NOFOLLOW | O_CLOEXEC, mode), tried again on EINTR. -1 with errno:
    // ELOOP for a link under the name, the walk's error when the folder is not open.
    int Open(const std::string& name, int flags, mode_t mode = 0) const;
    // fstatat(name) of the name itself, a link as a link; false with errno.
    bool Stat(const std::string& name, struct stat& st) const;
    // unlinkat(name): a file, or a link itself; 0, or -1 with errno.
    int Unlink(const std::string& name) const;

private:
    FileFolder(int fd, int error, std::string name) : fd_(fd), error_(error), name_(std::move(name)) {}

    int fd_ = -1;
    int error_ = 0;
    std::string name_;
};
