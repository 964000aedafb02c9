#include "platform/InstanceActivation.h"
#include "platform/ScopedFd.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "platform/InstanceObject.h"

namespace Vel::Platform {
namespace {

constexpr std::size_t kMaxAnswerLength = 63;  // the answer is one short line

using Descriptor = ScopedFd;

// Waits up to timeout for events on fd; true when one of them came.
bool WaitFor(int fd, short events, std::chrono::milliseconds timeout) {
    pollfd watched{fd, events, 0};
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        const int r = ::poll(&watched, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
        if (r > 0) return true;
        if (r == 0 || errno != EINTR) return false;
    }
}

bool Connect(int fd, const std::string& path, std::chrono::milliseconds timeout) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return true;
        if (errno == EINTR) continue;
        if (errno == EINPROGRESS) {
            if (!WaitFor(fd, POLLOUT, timeout)) return false;
            int error = 0;
            socklen_t size = sizeof error;
            return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
        }
        // A listener whose queue is full takes us a little later.
        if (errno != EAGAIN || std::chrono::steady_clock::now() >= until) return false;
        ::poll(nullptr, 0, 10);
    }
}

// The socket of objectName in the runtime folder dir; "" without a folder.
std::string SocketPathIn(const std::string& dir, const std::string& objectName) {
    if (dir.empty()) return "";
    const std::string path = dir + "/" + objectName + ".sock";
    if (path.size() < sizeof(sockaddr_un::sun_path)) return path;
    // A long object name (a long site name): 16 hex digits of its FNV-1a hash fit, as the
    // runtime folder leaves room for them.
    std::uint64_t hash = 14695981039346656037ULL;
    for (const unsigned char c : objectName) hash = (hash ^ c) * 1099511628211ULL;
    char name[24];
    std::snprintf(name, sizeof name, "/%016" PRIx64 ".sock", hash);
    return dir + name;
}

// Asks the listener at path; true when it answered "ok".
bool AskToActivate(const std::string& path, std::chrono::milliseconds timeout) {
    const Descriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (socket.Get() < 0 || !Connect(socket.Get(), path, timeout)) return false;

    const std::string request = "activate\n";
    std::size_t sent = 0;
    while (sent < request.size()) {
        const ssize_t n = ::send(socket.Get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!WaitFor(socket.Get(), POLLOUT, timeout)) return false;
        } else {
            return false;
        }
    }

    // The answer: one line, "ok" when the running instance raised its window.
    std::string answer;
    for (;;) {
        char c = 0;
        const ssize_t n = ::recv(socket.Get(), &c, 1, 0);
        if (n == 1) {
            if (c == '\n' || answer.size() >= kMaxAnswerLength) break;
            answer += c;
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!WaitFor(socket.Get(), POLLIN, timeout)) return false;
        } else {
            return false;  // closed before a whole line
        }
    }
    const auto first = answer.find_first_not_of(" \t\r\v\f");
    const auto last = answer.find_last_not_of(" \t\r\v\f");
    return first != std::string::npos && answer.substr(first, last - first + 1) == "ok";
}

}  // namespace

std::string ActivationSocketPath(const std::string& objectName) { return SocketPathIn(RuntimeDirectory(), objectName); }

bool RequestActivation(const std::string& objectName, int timeoutMs) {
    // The running instance listens in its primary folder, which need not be ours: the user's
    // runtime folder may have come or gone since it started. So ask in every folder, ours first.
    const RuntimeDirectoryChoice dir = ChooseRuntimeDirectory();
    if (dir.path.empty()) return false;
    const std::chrono::milliseconds timeout(timeoutMs);
    if (AskToActivate(SocketPathIn(dir.path, objectName), timeout)) return true;
    for (const std::string& folder : dir.paths) {
        if (folder != dir.path && AskToActivate(SocketPathIn(folder, objectName), timeout)) return true;
    }
    return false;
}

}  // namespace Vel::Platform
