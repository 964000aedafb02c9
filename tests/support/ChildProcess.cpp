/*
 * Starts a program with fork and execv, its standard output on a pipe whose read end the parent
 * keeps in out_, and optionally as the leader of its own process group. ReadLine collects pipe
 * bytes in pending_ and hands them out one line at a time. Wait checks waitpid without blocking
 * and stores the status once reaped, which also makes Terminate do nothing afterwards. The
 * destructor sends SIGTERM, waits up to 20 seconds and closes the pipe. BuildDir and ToolPath find
 * the build folder from the TRAILSTARTER_BUILD_DIR environment variable.
 */
#include "tests/support/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <thread>

namespace Vel::Test {

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args, const std::string& workDir,
                           Group group) {
    int fds[2];
    // O_CLOEXEC keeps both pipe ends out of the started program; only the copy that dup2 makes on
    // descriptor 1 is inherited, because dup2 does not copy the close-on-exec flag.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    std::vector<std::string> argvText{program};
    argvText.insert(argvText.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The argv pointers point into argvText's strings, which are built before fork so that the
    // child does not allocate between fork and execv.
    for (auto& a : argvText) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        if (group == Group::OwnJob) ::setpgid(0, 0);
        ::dup2(fds[1], 1);
        // Exit 126 for a failed chdir and 127 for a failed execv let Wait's status tell these
        // cases apart from the program's own exits.
        if (!workDir.empty() && ::chdir(workDir.c_str()) != 0) ::_exit(126);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    // Both sides set it, so that it holds before either goes on.
    if (group == Group::OwnJob) ::setpgid(pid_, pid_);
    ::close(fds[1]);
    // The write end is closed just above, so read returns 0 once every process holding descriptor
    // 1 of the child has closed it.
    out_ = fds[0];
}

ChildProcess::~ChildProcess() {
    Terminate();
    // If the child ignores SIGTERM, Wait returns -1 after 20 seconds and the child stays unreaped.
    Wait(std::chrono::seconds(20));
    if (out_ >= 0) ::close(out_);
}

// Example: with pending_ "ab\ncd", the call returns "ab" and keeps "cd". At end of file it returns
// the unterminated rest, and "" on later calls.
std::string ChildProcess::ReadLine(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto nl = pending_.find('\n');
        if (nl != std::string::npos) {
            std::string line = pending_.substr(0, nl);
            pending_.erase(0, nl + 1);
            return line;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // A time-out returns "" but keeps pending_, so a later call can still complete the line.
        if (left.count() <= 0) return {};
        pollfd p{out_, POLLIN, 0};
        // A time-out or an interrupted poll loops back, and the time left is then worked out
        // again.
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buf[512];
        const ssize_t n = ::read(out_, buf, sizeof buf);
        if (n <= 0) {
            std::string rest;
            rest.swap(pending_);
            return rest;
        }
        pending_.append(buf, static_cast<std::size_t>(n));
    }
}

int ChildProcess::Wait(std::chrono::milliseconds timeout) {
    if (reaped_) return status_;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int st = 0;
        const pid_t r = ::waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            reaped_ = true;
            // Example: a child killed by SIGTERM (15) gives 143.
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            signalled_ = WIFSIGNALED(st);
            return status_;
        }
        // Returning -1 leaves reaped_ false, so a later Wait or Terminate still acts on the child.
        if (std::chrono::steady_clock::now() > deadline) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));  // bounded poll on the exit
    }
}

void ChildProcess::Terminate() {
    if (!reaped_ && pid_ > 0) ::kill(pid_, SIGTERM);
}

std::string BuildDir() {
    const char* build = ::getenv("TRAILSTARTER_BUILD_DIR");
    // A variable that is set but empty gives "" here, while ToolPath treats it as unset.
    return build != nullptr ? build : ".";
}

std::string ToolPath(const std::string& name) {
    const char* build = ::getenv("TRAILSTARTER_BUILD_DIR");
    std::filesystem::path root;
    if (build && *build) {
        root = build;
    } else {
        // The test executables live in BUILD/tests/<folder>/.
        std::error_code ec;
        // Example: for BUILD/tests/x/exe, the three parent_path calls give BUILD/tests/x, then
        // BUILD/tests, then BUILD. If read_symlink fails, the path is empty and the result is
        // relative.
        root = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path().parent_path().parent_path();
    }
    return (root / "tools" / name / name).string();
}

}  // namespace Vel::Test
