// SolvendaUpdater: applies a staged update to the client folder, or moves the planet content.
//
//   SolvendaUpdater --update-client STAGING CLIENT
//   SolvendaUpdater [--machine-hive HIVE] --move-content KEY VALUE-NAME FROM TO
//
// Exit codes: 0 done, 1 bad command line, 2 refused (a path that would leave the client
// folder or cross a symbolic link), 3 failed with the client untouched, 4 failed midway (the
// applied and the missing files are listed on standard error), 5 the content move failed,
// 6 the disk or quota of the client folder is full, the client untouched: standard output then
// holds one line "full-disk BYTES MOUNT-POINT" (see ClientUpdate.h), which the launcher reads;
// 7 the staging folder, something in it or a folder above it could have been changed by a
// user other than the one who asked (see StagingCheck.h), the client untouched.
// Never 126 or 127: those are the elevation command's own answers. Standard error holds the
// report, standard output nothing but the lines named here.
//
// For tests only, TRAILSTARTER_UPDATER_TEST_FAULT makes it "exit:N" at once, stop after N
// applied files ("pause-after:N": prints "paused" on standard output and waits up to a minute),
// or fail every write of a copy with the error number N ("write-errno:N").

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ClientUpdate.h"
#include "ContentMove.h"
#include "platform/Environment.h"
#include "platform/FileDurability.h"

namespace {

// The "write-errno:N" test fault: every write of a copy fails with that error.
class FailingWrites final : public Vel::Platform::FileDurability {
public:
    explicit FailingWrites(int error) : error_(error) {}
    ssize_t Write(int, const void*, size_t) override {
        errno = error_;
        return -1;
    }

private:
    int error_;
};

int Usage() {
    std::cerr << "usage: SolvendaUpdater --update-client STAGING CLIENT\n"
                 "       SolvendaUpdater [--machine-hive HIVE] --move-content KEY VALUE-NAME FROM TO\n";
    return Updater::kBadCommandLine;
}

int Run(std::vector<std::string> args) {
    std::size_t pauseAfter = 0;
    std::optional<FailingWrites> failingWrites;
    std::optional<Vel::Platform::ScopedFileDurability> faultyDisk;
    if (const auto fault = Vel::Platform::EnvironmentValue("TRAILSTARTER_UPDATER_TEST_FAULT")) {
        const std::string text = *fault;
        if (text.rfind("exit:", 0) == 0) return std::atoi(text.c_str() + 5);
        if (text.rfind("pause-after:", 0) == 0) pauseAfter = static_cast<std::size_t>(std::atoi(text.c_str() + 12));
        if (text.rfind("write-errno:", 0) == 0) {
            failingWrites.emplace(std::atoi(text.c_str() + 12));
            faultyDisk.emplace(*failingWrites);
        }
    }
    std::string hive = Updater::kDefaultMachineHive;
    if (args.size() >= 2 && args[0] == "--machine-hive") {
        hive = args[1];
        args.erase(args.begin(), args.begin() + 2);
    }
    if (args.size() == 3 && args[0] == "--update-client") {
        const auto pause = [pauseAfter](std::size_t applied) {
            if (pauseAfter == 0 || applied != pauseAfter) return;
            std::cout << "paused" << std::endl;
            std::this_thread::sleep_for(std::chrono::minutes(1));
        };
        Updater::FullDisk fullDisk;
        std::string unsafeStaging;
        const int code = Updater::UpdateClient(args[1], args[2], std::cerr, pause, &fullDisk, &unsafeStaging);
        if (code == Updater::kDiskFull) std::cout << Updater::FullDiskLine(fullDisk) << std::flush;
        if (code == Updater::kUnsafeStaging) std::cout << Updater::UnsafeStagingLine(unsafeStaging) << std::flush;
        return code;
    }
    if (args.size() == 5 && args[0] == "--move-content")
        return Updater::MoveContent(args[1], args[2], args[3], args[4], hive, std::cerr);
    return Usage();
}

}  // namespace

int main(int argc, char** argv) {
    // A launcher that stopped reading (it gave up waiting at its shutdown) must not end the
    // updater midway through its work: a write to the closed pipe just fails.
    ::signal(SIGPIPE, SIG_IGN);
    // An update or a move is finished or undone by the updater itself, never cut short by a
    // terminal: the launcher lends its terminal to the elevation command (whose agent may ask
    // for a password there), and so to the updater that it runs.
    for (const int terminalSignal : {SIGINT, SIGQUIT, SIGHUP, SIGTSTP, SIGTTIN, SIGTTOU})
        ::signal(terminalSignal, SIG_IGN);
    // No umask of the player's reaches the installation: every mode is set explicitly, and
    // whatever is made without one is 0755 or 0644 at most.
    ::umask(022);
    int code;
    try {
        code = Run(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const std::exception& e) {
        std::cerr << "error: " << e.what() << "\n";
        code = Updater::kNotApplied;
    }
    if (code == 126 || code == 127 || code < 0 || code > 255) code = Updater::kBadCommandLine;
    return code;
}
