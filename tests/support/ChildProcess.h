#pragma once
// Runs a program as a child process with its standard output on a pipe, for tests of the
// stand-in executables. The destructor sends SIGTERM (if it still runs) and reaps it.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace Vel::Test {

class ChildProcess {
public:
    // Where the child runs: in this process's group, or as a terminal's job, leading a process
    // group of its own (a signal to -Pid() then reaches it and whatever stays in its group).
    enum class Group { Ours, OwnJob };

    ChildProcess(const std::string& program, const std::vector<std::string>& args, const std::string& workDir = {},
                 Group group = Group::Ours);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // The next line of standard output (without its newline); "" at end or after the
    // time-out.
    std::string ReadLine(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // Waits for the exit and returns the exit status (or 128 + signal); -1 after the
    // time-out.
    int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    void Terminate();
    pid_t Pid() const noexcept { return pid_; }
    // After Wait has reaped it: true when a signal ended it (its status is then 128 + the
    // signal), false when it exited with that status itself.
    bool Signalled() const noexcept { return signalled_; }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string pending_;
    bool reaped_ = false;
    int status_ = -1;
    bool signalled_ = false;
};

// The build folder: TRAILSTARTER_BUILD_DIR, or the current folder when it is not set.
std::string BuildDir();

// The build folder's path of a tool executable (TRAILSTARTER_BUILD_DIR/tools/NAME/NAME).
std::string ToolPath(const std::string& name);

}  // namespace Vel::Test
