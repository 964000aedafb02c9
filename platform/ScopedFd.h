#pragma once
// A file descriptor closed when its owner goes.
//
// Contract:
// - Owns one descriptor (or none: -1) and closes it at destruction or when another is moved
//   in; Release hands it back to the caller unclosed. Not copyable; movable.
// - No thread safety of its own: one owner at a time.

#include <unistd.h>

#include <utility>

namespace Vel::Platform {

class ScopedFd {
public:
    explicit ScopedFd(int fd = -1) noexcept : fd_(fd) {}
    ~ScopedFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    ScopedFd(const ScopedFd&) = delete;
    ScopedFd& operator=(const ScopedFd&) = delete;
    ScopedFd(ScopedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    ScopedFd& operator=(ScopedFd&& other) noexcept {
        if (this != &other) {
            if (fd_ >= 0) ::close(fd_);
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }

    int Get() const noexcept { return fd_; }
    // The descriptor, no longer owned (the caller closes it).
    int Release() noexcept { return std::exchange(fd_, -1); }

private:
    int fd_;
};

}  // namespace Vel::Platform
