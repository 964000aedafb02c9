// A program started in a process group of its own from a terminal's foreground job (the
// elevation command, whose text agent asks for a password on the terminal) gets the terminal's
// foreground while it runs, and the job gets it back afterwards.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "platform/Process.h"

namespace {

using namespace std::chrono_literals;

// Child exit codes of the job below.
constexpr int kRanThrough = 0;
constexpr int kNoTerminal = 10;
constexpr int kStillRunning = 11;  // stopped for touching the terminal in the background
constexpr int kWrongStatus = 12;
constexpr int kNotGivenBack = 13;

// Runs in a forked child: leads a session whose controlling terminal is the pseudo-terminal
// `slave`, starts a program in a process group of its own that sets up the terminal as a
// password prompt does (stty), and waits for it with a bound (a stopped program never ends,
// so the bound only says how long the test takes to see it).
[[noreturn]] void RunJob(const char* slave, bool lend, int boundMs) {
    ::setsid();
    const int tty = ::open(slave, O_RDWR);  // the session's controlling terminal
    if (tty < 0 || ::tcgetpgrp(tty) != ::getpgrp()) ::_exit(kNoTerminal);
    Vel::Platform::ProcessStart start;
    start.program = "/bin/sh";
    start.arguments = {"-c", "stty -echo </dev/tty && stty echo </dev/tty && exit 7"};
    start.newProcessGroup = true;
    const pid_t pid = Vel::Platform::StartProcess(start);
    int status = -1;
    Vel::Platform::ChildWait wait;
    {
        std::optional<Vel::Platform::TerminalForeground> foreground;
        if (lend) foreground.emplace(pid);
        wait = Vel::Platform::WaitForChildFor(pid, boundMs, status);
    }
    if (wait == Vel::Platform::ChildWait::Running) {
        ::kill(-pid, SIGKILL);
        ::_exit(kStillRunning);
    }
    if (status != 7) ::_exit(kWrongStatus);
    ::_exit(::tcgetpgrp(tty) == ::getpgrp() ? kRanThrough : kNotGivenBack);
}

int RunJobOnAPseudoTerminal(bool lend) {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return -1;
    const std::string slave = ::ptsname(master);
    const pid_t job = ::fork();
    if (job == 0) RunJob(slave.c_str(), lend, lend ? 20000 : 2000);
    int raw = 0;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    pid_t reaped = 0;
    while ((reaped = ::waitpid(job, &raw, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    ::close(master);
    if (reaped != job) {
        ::kill(job, SIGKILL);
        ::waitpid(job, &raw, 0);
        return -2;
    }
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : -3;
}

TEST(TerminalForeground, AProgramOfItsOwnGroupMayUseTheTerminalAndTheJobGetsItBack) {
    const int result = RunJobOnAPseudoTerminal(true);
    if (result == -1) GTEST_SKIP() << "no pseudo-terminal here";
    EXPECT_EQ(result, kRanThrough);
}

// Without the hand-over, the same program is stopped by the terminal: what the lending is for.
TEST(TerminalForeground, WithoutItTheProgramIsStoppedByTheTerminal) {
    const int result = RunJobOnAPseudoTerminal(false);
    if (result == -1) GTEST_SKIP() << "no pseudo-terminal here";
    EXPECT_EQ(result, kStillRunning);
}

}  // namespace
