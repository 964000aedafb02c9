#pragma once
// A small tmpfs mounted noexec (as a hardened /tmp is), for tests of what runs from where. It is
// mounted in a mount namespace of the test process's own, so no other process on the machine
// sees it; the programs the test starts inherit that namespace.
//
// Contract:
// - EnterPrivateMountNamespace unshares the mount namespace and makes every mount in it private
//   (nothing mounted here reaches the namespace we came from). unshare refuses a process with
//   more than one thread, so it must run before the test starts any: call it from a static
//   initializer of the test's source. It needs root; false when the namespace could not be had.
// - NoexecVolume mounts the tmpfs at the folder (made when missing) only inside such a namespace,
//   with room for 4 GiB (an update checks for 1 GiB to spare in the temporary folder; a tmpfs
//   takes memory only for what it holds), and unmounts it when it goes: declare it after the TempDir that holds its folder. Mounted()
//   tells whether it could; a test skips otherwise.
// - For the test's main thread.

#include <sched.h>
#include <sys/mount.h>

#include <filesystem>

namespace Vel::Test {

inline bool& InPrivateMountNamespace() {
    static bool entered = false;
    return entered;
}

inline bool EnterPrivateMountNamespace() {
    if (!InPrivateMountNamespace())
        InPrivateMountNamespace() =
            ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    return InPrivateMountNamespace();
}

class NoexecVolume {
public:
    explicit NoexecVolume(const std::filesystem::path& at) : path_(at) {
        std::filesystem::create_directories(at);
        mounted_ = InPrivateMountNamespace() &&
                   ::mount("tmpfs", at.c_str(), "tmpfs", MS_NOEXEC | MS_NOSUID | MS_NODEV, "size=4g") == 0;
    }
    ~NoexecVolume() {
        if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
    }
    NoexecVolume(const NoexecVolume&) = delete;
    NoexecVolume& operator=(const NoexecVolume&) = delete;

    bool Mounted() const noexcept { return mounted_; }

private:
    std::filesystem::path path_;
    bool mounted_ = false;
};

}  // namespace Vel::Test
