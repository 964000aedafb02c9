#pragma once
// A real small file system (a tmpfs) mounted over a folder for a test, unmounted (lazily) when
// the object goes. Mounting needs root (or a mount namespace of the test's own); where it is
// refused, Mounted() is false and errno tells why, so that the test can skip.
//
// Contract: one object per mount point; the test's main thread makes and ends it, while no
// file below the folder is open.

#include <sys/mount.h>
#include <sys/statvfs.h>

#include <cstdint>
#include <filesystem>
#include <string>

namespace Vel::Test {

class MountedTmpfs {
public:
    MountedTmpfs(const std::filesystem::path& at, std::uint64_t bytes) : path_(at) {
        std::filesystem::create_directories(at);
        mounted_ =
            ::mount("tmpfs", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, ("size=" + std::to_string(bytes)).c_str()) == 0;
    }
    ~MountedTmpfs() {
        if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
    }
    MountedTmpfs(const MountedTmpfs&) = delete;
    MountedTmpfs& operator=(const MountedTmpfs&) = delete;

    bool Mounted() const { return mounted_; }
    // The bytes free for the caller, in whole blocks; and the block size.
    std::uint64_t Free() const {
        struct statvfs st {};
        return ::statvfs(path_.c_str(), &st) == 0 ? std::uint64_t{st.f_bavail} * st.f_frsize : 0;
    }
    std::uint64_t Block() const {
        struct statvfs st {};
        return ::statvfs(path_.c_str(), &st) == 0 ? std::uint64_t{st.f_frsize} : 0;
    }

private:
    std::filesystem::path path_;
    bool mounted_ = false;
};

}  // namespace Vel::Test
