/*
 * Process helpers built on Linux calls: resolving our executable through /proc, checking and
 * waiting for any process by pid, spawning programs with posix_spawn, and reaping our own
 * children. Waits use a pidfd when the kernel has that call and fall back to polling every 20 ms.
 * Failures go into the shared last error (SetLastError) rather than errno. TerminalForeground
 * hands the terminal to a child's group and takes it back when it is destroyed.
 */
#include "platform/Process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <thread>

#include "platform/LastError.h"

// The child is given our environment as it is.
extern char** environ;

namespace Vel::Platform {

const std::string& ExecutablePath() {
    static const std::string path = [] {
        char buffer[PATH_MAX];
        // One byte is kept spare because readlink writes no terminator; a failure or an empty
        // result gives "".
        const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
        return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
    }();
    return path;
}

bool ProcessExists(pid_t pid) {
    if (pid <= 0) return false;
    // Signal 0 only checks the pid: EPERM means it exists but belongs to someone else.
    return ::kill(pid, 0) == 0 || errno == EPERM;
}

bool WaitForProcessExit(pid_t pid, int timeoutMs) {
    // A process that is not there (ended and reaped, or never was) cannot be waited for.
    if (!ProcessExists(pid)) {
        SetLastError(ESRCH);
        return false;
    }
#ifdef SYS_pidfd_open
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    // The process ended and was reaped between the check above and this call.
    if (fd < 0 && errno == ESRCH) {
        SetLastError(ESRCH);
        return false;
    }
    // Any other failure (such as a kernel without the call) falls through to polling.
    if (fd >= 0) {
        pollfd p{fd, POLLIN, 0};
        int rc;
        do {
            rc = ::poll(&p, 1, timeoutMs < 0 ? -1 : timeoutMs);
        } while (rc < 0 && errno == EINTR);
        ::close(fd);
        // The pidfd reads as ready once the process ends; 0 (time-out) and errors give false.
        return rc > 0;
    }
#endif
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (ProcessExists(pid)) {
        if (timeoutMs >= 0 && std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

pid_t StartProcess(const ProcessStart& start) {
    std::vector<std::string> argv;
    // Only the elevated path uses this name, through posix_spawnp, so it is looked up in PATH;
    // program itself must be a path.
    const std::string elevator = start.elevator.empty() ? std::string("pkexec") : start.elevator;
    if (start.elevated) argv.push_back(elevator);
    argv.push_back(start.program);
    argv.insert(argv.end(), start.arguments.begin(), start.arguments.end());
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!start.workingDirectory.empty()) posix_spawn_file_actions_addchdir_np(&actions, start.workingDirectory.c_str());
    if (start.outputFd >= 0 && start.outputFd != STDOUT_FILENO)
        posix_spawn_file_actions_adddup2(&actions, start.outputFd, STDOUT_FILENO);
    if (start.errorFd >= 0 && start.errorFd != STDERR_FILENO)
        posix_spawn_file_actions_adddup2(&actions, start.errorFd, STDERR_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    if (start.newSession) {
        // setsid also makes a new process group, so newProcessGroup is not applied when both are
        // set.
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    } else if (start.newProcessGroup) {
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        // Group 0 makes the child the leader of a group named by its own pid.
        posix_spawnattr_setpgroup(&attributes, 0);
    }
    pid_t pid = -1;
    const char* program = start.elevated ? elevator.c_str() : start.program.c_str();
    const int rc = start.elevated ? ::posix_spawnp(&pid, program, &actions, &attributes, args.data(), environ)
                                  : ::posix_spawn(&pid, program, &actions, &attributes, args.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        // posix_spawn returns its errno value instead of setting errno.
        SetLastError(static_cast<unsigned>(rc));
        return -1;
    }
    return pid;
}

namespace {

// Sets the terminal's foreground group without being stopped for it as a background process.
bool SetForeground(int terminal, pid_t group) {
    sigset_t ttou;
    sigset_t previous;
    sigemptyset(&ttou);
    sigaddset(&ttou, SIGTTOU);
    // A background group calling tcsetpgrp gets SIGTTOU, which would stop the process; blocking it
    // makes the call just succeed.
    pthread_sigmask(SIG_BLOCK, &ttou, &previous);
    const bool set = ::tcsetpgrp(terminal, group) == 0;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return set;
}

}  // namespace

TerminalForeground::TerminalForeground(pid_t group) : group_(group) {
    if (group <= 0) return;
    const int terminal = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (terminal < 0) return;
    if (::tcgetpgrp(terminal) != ::getpgrp() || !SetForeground(terminal, group)) {
        ::close(terminal);
        return;
    }
    terminal_ = terminal;
    ::kill(-group, SIGCONT);
}

TerminalForeground::~TerminalForeground() {
    if (terminal_ < 0) return;
    const pid_t foreground = ::tcgetpgrp(terminal_);
    // The foreground is reclaimed when the child's group still has it, or when the group now in
    // front no longer exists (ESRCH).
    if (foreground == group_ || (foreground > 0 && ::kill(-foreground, 0) != 0 && errno == ESRCH))
        SetForeground(terminal_, ::getpgrp());
    ::close(terminal_);
}

int WaitForChild(pid_t pid) {
    int status = 0;
    pid_t rc;
    do {
        rc = ::waitpid(pid, &status, 0);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) {
        SetLastErrorFromErrno();
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

ChildWait WaitForChildFor(pid_t pid, int timeoutMs, int& status) {
    // Returns -1 on error, 0 while the child is still running, 1 once it is reaped.
    const auto reap = [&](int flags) -> int {
        int raw = 0;
        pid_t rc;
        do {
            rc = ::waitpid(pid, &raw, flags);
        } while (rc < 0 && errno == EINTR);
        if (rc < 0) {
            SetLastErrorFromErrno();
            return -1;
        }
        if (rc == 0) return 0;
        status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        return 1;
    };
    // A child that has already ended is returned without waiting.
    int r = reap(WNOHANG);
    if (r != 0) return r > 0 ? ChildWait::Exited : ChildWait::Failed;
#ifdef SYS_pidfd_open
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd >= 0) {
        pollfd p{fd, POLLIN, 0};
        int rc;
        do {
            rc = ::poll(&p, 1, timeoutMs);
        } while (rc < 0 && errno == EINTR);
        ::close(fd);
        // After a time-out this reap finds nothing, which gives Running.
        r = reap(WNOHANG);
        if (r != 0) return r > 0 ? ChildWait::Exited : ChildWait::Failed;
        return ChildWait::Running;
    }
#endif
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        r = reap(WNOHANG);
        if (r != 0) return r > 0 ? ChildWait::Exited : ChildWait::Failed;
        if (std::chrono::steady_clock::now() >= deadline) return ChildWait::Running;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace Vel::Platform
