#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "delivery/jobs/DownloadProgress.h"
#include "delivery/update/FileList.h"
#include "delivery/update/UpdateApply.h"
#include "delivery/update/UpdateManager.h"
#include "delivery/workers/WorkerStatus.h"
#include "foundation/core/AppEnvironment.h"
#include "foundation/core/StringUtils.h"
#include "foundation/data/Sha1.h"
#include "foundation/files/Paths.h"
#include "foundation/threads/ThreadPool.h"
#include "tests/support/IsolatedSettings.h"
#include "tests/support/ManualRequestScheduler.h"
#include "tests/support/NoexecVolume.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/ScriptedUpdatePrompt.h"
#include "tests/support/TempDir.h"
#include "tests/support/WaitFor.h"
#include "tests/support/ZipBytes.h"

using namespace Vel;
using namespace Vel::UpdateManager;
namespace fs = std::filesystem;

namespace {

// Before any thread starts: the noexec volumes of the tests below stay in this process.
[[maybe_unused]] const bool kPrivateMounts = Vel::Test::EnterPrivateMountNamespace();

std::string BuiltUpdater() {
    const char* build = std::getenv("TRAILSTARTER_BUILD_DIR");
    return std::string(build != nullptr ? build : ".") + "/tools/updater/SolvendaUpdater";
}

void WriteScript(const fs::path& path, const std::string& body) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "#!/bin/sh\n" << body;
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
}

// Sets an environment variable for the scope (children inherit it).
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) { ::setenv(name, value.c_str(), 1); }
    ~ScopedEnv() { ::unsetenv(name_); }

private:
    const char* name_;
};

class UpdaterRunTest : public ::testing::Test {
protected:
    void SetUp() override {
        ResetForTesting();
        folders_.root = (dir_ / "staging/").string();
        folders_.update = (dir_ / "staging/update/").string();
        folders_.client = (dir_ / "client/").string();
        fs::create_directories(dir_ / "client/bin32");
        fs::copy_file(BuiltUpdater(), dir_ / "client/bin32/SolvendaUpdater");
        dir_.Write("client/data/x.dll", "old");
        dir_.Write("staging/update/data/x.dll", "new");
        dir_.Write("staging/update/bin64/Solvenda", "new client");
        fs::permissions(dir_ / "staging/update/bin64/Solvenda", fs::perms::owner_all);
        NewWorkerProgress(1000);
    }
    void TearDown() override {
        ResetForTesting();
        GetParameterStore() = ParameterStore();
    }

    // The stand-in elevator logs each run, then runs the command, or answers as pkexec does.
    void InstallElevator(const std::string& mode) {
        std::string body = "echo run >> '" + (dir_ / "elevator.log").string() + "'\n";
        if (mode == "run") body += "exec \"$@\"\n";
        if (mode == "dismissed") body += "exit 126\n";
        if (mode == "not-authorised") body += "exit 127\n";
        WriteScript(dir_ / "elevator", body);
        GetParameterStore().Set("trailstarter.elevationCommand", ParameterType::String, (dir_ / "elevator").string());
    }
    std::size_t ElevatorRuns() const {
        std::ifstream in(dir_ / "elevator.log");
        std::size_t n = 0;
        for (std::string line; std::getline(in, line);) ++n;
        return n;
    }

    Vel::Test::TempDir dir_;
    UpdateFolders folders_;
};

TEST_F(UpdaterRunTest, TheUpdaterPutsTheStagedFilesInPlace) {
    Vel::Test::ScriptedUpdatePrompt prompt;
    EXPECT_TRUE(RunUpdater(folders_, 40, prompt));
    EXPECT_EQ(Vel::Test::ReadFile(dir_ / "client/data/x.dll"), "new");
    EXPECT_EQ(Vel::Test::ReadFile(dir_ / "client/bin64/Solvenda"), "new client");
    EXPECT_NE(fs::status(dir_ / "client/bin64/Solvenda").permissions() & fs::perms::owner_exec, fs::perms::none);
    EXPECT_EQ(GetWorkerProgress()->GetDone(), 40u);
    EXPECT_FALSE(IsApplying());
}

// What an update installs has the same modes whatever the player's umask: a file 0644, or 0755
// where its package records an execute bit; a folder it makes 0755; an entry without a Unix
// mode keeps the installed file's mode less the write bits of the group and others. The
// staging folder holds nothing that the group or others may write. Run as root, the updater
// is what pkexec would run.
TEST_F(UpdaterRunTest, InstalledModesNeverComeFromThePlayersUmask) {
    struct Package {
        const char* path;
        std::uint8_t madeBy;
        std::uint32_t unixMode;
        mode_t installed;
    };
    const std::vector<Package> packages = {
        {"data/planet.cfg", 3, 0600, 0644},      {"bin64/Solvenda", 3, 0775, 0755}, {"data/kept.cfg", 0, 0, 0644},
        {"new/deeper/notes.txt", 3, 0666, 0644}, {"data/x.dll", 3, 0644, 0644},     {"version.txt", 0, 0, 0644},
    };
    for (const mode_t umaskValue : {mode_t{000}, mode_t{077}}) {
        SCOPED_TRACE("umask " + std::to_string(umaskValue));
        fs::remove_all(dir_ / "staging");
        fs::remove_all(dir_ / "client/new");
        fs::create_directories(dir_ / "staging/download");
        folders_.download = (dir_ / "staging/download/").string();
        dir_.Write("client/data/kept.cfg", "old");  // left writable by all by an earlier update
        ASSERT_EQ(::chmod((dir_ / "client/data/kept.cfg").c_str(), 0666), 0);
        FileList list;
        for (const Package& p : packages) {
            const std::string content = std::string("new ") + p.path;
            FileListEntry entry;
            entry.path = p.path;
            entry.size = content.size();
            entry.sha1 = VelCryptSHA1::Hash(content.data(), content.size());
            entry.size_zip = 10;
            Vel::Test::ZipBytesEntry packed{GetFileName(p.path), content, p.madeBy,
                                            p.madeBy == 3 ? (S_IFREG | p.unixMode) << 16 : 0x20};
            dir_.Write(fs::relative(fs::path(folders_.download) / GetCachedZipPath(entry), dir_.Path()).string(),
                       Vel::Test::MakeZipBytes({packed}));
            list.files.push_back(entry);
        }
        const mode_t previous = ::umask(umaskValue);
        bool applied = false;
        try {
            FakeClock clock;
            ExtractDownloads(list, folders_, 0, clock);
            for (auto it = fs::recursive_directory_iterator(folders_.update); it != fs::recursive_directory_iterator();
                 ++it) {
                struct stat st {};
                ASSERT_EQ(::lstat(it->path().c_str(), &st), 0);
                EXPECT_EQ(st.st_mode & 022, 0u) << "staged " << it->path();
            }
            Vel::Test::ScriptedUpdatePrompt prompt;
            applied = RunUpdater(folders_, 0, prompt);
        } catch (const Exception& e) {
            ADD_FAILURE() << e.what();
        }
        ::umask(previous);
        ASSERT_TRUE(applied);
        for (const Package& p : packages) {
            struct stat st {};
            ASSERT_EQ(::stat((dir_ / "client" / p.path).c_str(), &st), 0) << p.path;
            EXPECT_EQ(st.st_mode & 07777, p.installed) << p.path;
            EXPECT_EQ(Vel::Test::ReadFile(dir_ / "client" / p.path), std::string("new ") + p.path);
        }
        for (const char* folder : {"new", "new/deeper"}) {
            struct stat st {};
            ASSERT_EQ(::stat((dir_ / "client" / folder).c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0755u) << folder;
        }
    }
}

// A plain run that fails is repeated through the elevation command (strict); the elevation
// command's own answers: dismissed asks dialog 105 (Try again runs it again), not authorised
// is the apply error.
TEST_F(UpdaterRunTest, AFailedPlainRunIsRepeatedElevated) {
    const ScopedEnv fault("TRAILSTARTER_UPDATER_TEST_FAULT", "exit:3");
    struct Case {
        std::string elevator;
        std::deque<bool> answers;
        std::optional<bool> result;  // none: UpdateException 6
        std::size_t elevatorRuns;
        std::size_t questions;
    };
    const std::vector<Case> cases = {
        {"run", {}, std::nullopt, 1, 0},
        {"dismissed", {}, false, 1, 1},
        {"dismissed", {true}, false, 2, 2},
        {"not-authorised", {}, std::nullopt, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.elevator + " " + std::to_string(c.answers.size()));
        fs::remove(dir_ / "elevator.log");
        InstallElevator(c.elevator);
        Vel::Test::ScriptedUpdatePrompt prompt(c.answers);
        std::optional<bool> result;
        try {
            result = RunUpdater(folders_, 0, prompt);
        } catch (const UpdateException& e) {
            EXPECT_EQ(e.GetCode(), UpdateResult::ApplyError);
        }
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(ElevatorRuns(), c.elevatorRuns);
        const auto questions = prompt.Questions();
        ASSERT_EQ(questions.size(), c.questions);
        for (const auto& q : questions) {
            EXPECT_EQ(q.stringId, kStringUpdaterNotStarted);
            EXPECT_TRUE(q.tryAgainEnabled);
        }
        EXPECT_EQ(Vel::Test::ReadFile(dir_ / "client/data/x.dll"), "old");
    }
}

// A staging folder that others may change is refused by the updater; no password changes that,
// so the launcher asks for no elevation and names the folder and the updater's reason.
TEST_F(UpdaterRunTest, AStagingFolderOthersMayChangeIsNamedAndNeverElevated) {
    InstallElevator("run");
    ASSERT_EQ(::chmod(folders_.update.c_str(), 0777), 0);
    Vel::Test::ScriptedUpdatePrompt prompt;
    std::string cause;
    try {
        RunUpdater(folders_, 0, prompt);
        ADD_FAILURE() << "applied";
    } catch (const UpdateException& e) {
        EXPECT_EQ(e.GetCode(), UpdateResult::ApplyError);
        cause = e.GetFailure().cause;
    }
    std::string folder = folders_.update;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    EXPECT_EQ(cause, "The updater refused the update's temporary folder " + folder +
                         ": a user other than you could have changed it (" + folder +
                         " may be changed by other users). Set TMPDIR to a folder of your own, or leave it unset.");
    EXPECT_EQ(ElevatorRuns(), 0u);
    EXPECT_EQ(Vel::Test::ReadFile(dir_ / "client/data/x.dll"), "old");
}

// The elevation command that is missing, or refuses, or an updater that fails or that a signal
// ends: the apply error names its cause. The default "pkexec" is looked for on PATH, where the
// test puts a stand-in.
TEST_F(UpdaterRunTest, AFailedElevatedRunNamesItsCause) {
    // The plain run fails, so the updater is run again through the elevation command.
    const ScopedEnv fault("TRAILSTARTER_UPDATER_TEST_FAULT", "exit:3");
    fs::create_directories(dir_ / "empty-path");
    WriteScript(dir_ / "refusing-path/pkexec",
                "echo 'Error executing command as another user: Not authorized' >&2\n"
                "echo >&2; echo 'This incident has been reported.' >&2; exit 127\n");
    WriteScript(dir_ / "running-path/pkexec", "exec \"$@\"\n");
    // What pkexec says when the program itself cannot be run (seen as 127 too).
    WriteScript(dir_ / "cannot-run-path/pkexec", "echo \"Cannot run program $1: Permission denied\" >&2; exit 127\n");
    struct Case {
        const char* what;
        std::string path;
        std::string cause;
        bool killed = false;  // the staged updater ends itself with SIGKILL, plain and elevated
    };
    const Case cases[] = {
        {"pkexec not installed", (dir_ / "empty-path").string(), "The elevation command \"pkexec\" is not installed."},
        {"pkexec refuses", (dir_ / "refusing-path").string(),
         "The elevation command \"pkexec\" refused to run the updater (exit code 127): not authorised, or no "
         "authentication agent is running."},
        {"pkexec cannot run the updater", (dir_ / "cannot-run-path").string(),
         "The elevation command \"pkexec\" could not run the updater: Cannot run program " +
             (dir_ / "client/bin32/SolvendaUpdater").string() + ": Permission denied"},
        {"the elevated updater fails", (dir_ / "running-path").string(), "The updater ended with exit code 3."},
        {"a signal ends the updater", (dir_ / "running-path").string(), "The updater was ended by a signal.", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path staged = dir_ / "staging/update/bin32/SolvendaUpdater";
        if (c.killed) WriteScript(staged, "kill -KILL $$\n");
        Vel::Test::ScopedEnv path;
        path.Set("PATH", c.path.c_str());
        Vel::Test::ScriptedUpdatePrompt prompt;
        try {
            RunUpdater(folders_, 0, prompt);
            ADD_FAILURE() << "no apply error";
        } catch (const UpdateException& e) {
            EXPECT_EQ(e.GetCode(), UpdateResult::ApplyError);
            EXPECT_EQ(e.GetFailure().cause, c.cause);
        }
        EXPECT_TRUE(prompt.Questions().empty());
        EXPECT_EQ(Vel::Test::ReadFile(dir_ / "client/data/x.dll"), "old");
        fs::remove(staged);
    }
}

// A run that asks for it (the content move) names, under the exit code or the signal, the
// reason the updater gave on its standard error, behind the lead-in in the player's language;
// the report's other lines, and a run that does not ask (the update), leave the cause as it was.
TEST_F(UpdaterRunTest, AFailureNamesTheUpdatersReasonWhereAsked) {
    const std::string refusal =
        "echo moved; echo 'note: a'>&2; echo 'error: cannot set the modes of /m/p.moving: "
        "Operation not permitted'>&2; echo 'refused: b (why)'>&2; exit 5";
    struct Case {
        const char* what;
        std::string script;
        bool reasonInCause;
        std::string cause;
    };
    const Case cases[] = {
        {"asked", refusal, true,
         "The updater ended with exit code 5.\nThe updater said: error: cannot set the modes of /m/p.moving: Operation "
         "not permitted\nrefused: b (why)"},
        {"not asked", refusal, false, "The updater ended with exit code 5."},
        {"no reason given", "echo 'note: a'>&2; exit 5", true, "The updater ended with exit code 5."},
        {"ended by a signal", "echo 'error: c'>&2; kill -KILL $$", true,
         "The updater was ended by a signal.\nThe updater said: error: c"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LaunchDescription d;
        d.file = "/bin/sh";
        d.arguments = {"-c", c.script};
        d.reasonInCause = c.reasonInCause;
        try {
            RunProcessAndWait(d, true);
            ADD_FAILURE() << "no apply error";
        } catch (const UpdateException& e) {
            EXPECT_EQ(e.GetCode(), UpdateResult::ApplyError);
            EXPECT_EQ(e.GetFailure().cause, c.cause);
        }
    }
}

// The reason is the first few "error: " and "refused: " lines, each cut short where it is long
// (never inside a UTF-8 character).
TEST(UpdaterReason, KeepsTheFirstReasonLinesEachCutShort) {
    std::string many;
    for (int i = 1; i <= 6; ++i) many += "error: " + std::to_string(i) + "\n";
    std::string accents;
    for (int i = 0; i < 400; ++i) accents += "\xC3\xA9";  // é: two bytes
    std::string cutAccents;
    for (int i = 0; i < 146; ++i) cutAccents += "\xC3\xA9";
    const struct {
        std::string output;
        std::string reason;
    } cases[] = {
        {"", ""},
        {"note: a\nmoved x to y\nwarning: w\n", ""},
        {"note: a\nerror: one\n  error: indented\nsaid error: inside\nrefused: two", "error: one\nrefused: two"},
        {many, "error: 1\nerror: 2\nerror: 3\nerror: 4"},
        {"error: " + accents + "\n", "error: " + cutAccents + "..."},
        {"refused: " + std::string(400, 'x'), "refused: " + std::string(291, 'x') + "..."},
    };
    for (const auto& c : cases) EXPECT_EQ(UpdaterReason(c.output), c.reason) << c.output;
}

// The real updater on a disk that fills (the test fault fails its copies' writes): a full disk
// or quota is the apply error at once, naming the volume and the room, and the elevation
// command is never run; any other failure still gets its elevated run.
TEST_F(UpdaterRunTest, AFullDiskIsNotElevatedAndNamesTheVolumeAndTheRoom) {
    InstallElevator("run");
    const std::string volume = GetVolumeRoot(folders_.client);
    const std::string fullDisk = "There is not enough space on " + volume + " to apply the update: it needs " +
                                 FormatByteSize(std::string("new").size() + std::string("new client").size()) +
                                 " free there.";
    struct Case {
        const char* what;
        int error;
        std::size_t elevatorRuns;
        std::string cause;
    };
    const Case cases[] = {
        {"no space", ENOSPC, 0, fullDisk},
        {"quota exceeded", EDQUOT, 0, fullDisk},
        {"a refused write", EACCES, 1, "The updater ended with exit code 3."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(dir_ / "elevator.log");
        const ScopedEnv fault("TRAILSTARTER_UPDATER_TEST_FAULT", "write-errno:" + std::to_string(c.error));
        Vel::Test::ScriptedUpdatePrompt prompt;
        try {
            RunUpdater(folders_, 0, prompt);
            ADD_FAILURE() << "no apply error";
        } catch (const UpdateException& e) {
            EXPECT_EQ(e.GetCode(), UpdateResult::ApplyError);
            EXPECT_EQ(e.GetFailure().cause, c.cause);
        }
        EXPECT_EQ(ElevatorRuns(), c.elevatorRuns);
        EXPECT_TRUE(prompt.Questions().empty());
        EXPECT_EQ(Vel::Test::ReadFile(dir_ / "client/data/x.dll"), "old");
        EXPECT_FALSE(fs::exists(dir_ / "client/bin64"));
    }
    // Without its line, or with one that does not parse, the full disk names no volume.
    EXPECT_EQ(FullDiskCause(""), "There is not enough space on the installation's disk to apply the update.");
    EXPECT_EQ(FullDiskCause("paused\nfull-disk 1024 /mnt/my games/\n"),
              "There is not enough space on /mnt/my games/ to apply the update: it needs 1.0 kB free there.");
    EXPECT_EQ(FullDiskCause("full-disk x /mnt/\n"), FullDiskCause(""));
}

// A staging folder on a file system mounted noexec (a hardened /tmp): the fresh updater runs
// from a copy in the first of the player's private folders that can run programs, and the copy
// is removed after; without such a folder the installed updater runs and puts the new one in
// place; without either, the cause named is the noexec mount. A plain run that failed would be
// repeated through an elevation command that refuses, so each success is the expected updater's.
TEST_F(UpdaterRunTest, AFreshUpdaterOnANoexecVolumeStillApplies) {
    const Vel::Test::NoexecVolume noexec(dir_ / "noexec");
    if (!noexec.Mounted()) GTEST_SKIP() << "no noexec tmpfs in a private mount namespace (needs root)";
    InstallElevator("not-authorised");
    const std::string leaf = "trailstarter-" + std::to_string(::geteuid());
    for (const fs::path& run : {dir_ / "run", dir_ / "noexec/run"}) {
        fs::create_directories(run);
        fs::permissions(run, fs::perms::owner_all);
    }
    for (const fs::path& tmp : {dir_ / "root/tmp", dir_ / "noexec/root/tmp"}) fs::create_directories(tmp);
    folders_.root = (dir_ / "noexec/staging/").string();
    folders_.update = (dir_ / "noexec/staging/update/").string();
    const fs::path staged = dir_ / "noexec/staging/update/bin32/SolvendaUpdater";
    const fs::path ran = dir_ / "ran-from";
    const std::string fresh = "echo \"$0\" >> '" + ran.string() + "'\nexec '" + BuiltUpdater() + "' \"$@\"\n";
    const std::string noexecCause = "The updater " + staged.string() + " cannot be run: the file system at " +
                                    (dir_ / "noexec/").string() +
                                    " is mounted noexec, so no program can be run from it.";
    enum class Installed { Real, Failing, None };
    struct Case {
        const char* what;
        fs::path runtime;       // stands for /run/user/<uid>
        fs::path fallbackRoot;  // stands for "/": its tmp/ and home/
        Installed installed;
        fs::path ranFrom;   // where the fresh updater ran; empty: it did not
        std::string cause;  // the apply error's; empty: the update applied
    };
    const Case cases[] = {
        {"the runtime folder", dir_ / "run", dir_ / "noexec/root", Installed::Failing, dir_ / "run/SolvendaUpdater",
         ""},
        {"the runtime folder is noexec: the temp folder's", dir_ / "noexec/run", dir_ / "root", Installed::Failing,
         dir_ / "root/tmp" / leaf / "SolvendaUpdater", ""},
        {"no private folder runs programs: the installed updater", dir_ / "noexec/run", dir_ / "noexec/root",
         Installed::Real, "", ""},
        {"nothing to run", dir_ / "noexec/run", dir_ / "noexec/root", Installed::None, "", noexecCause},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(ran);
        fs::remove_all(dir_ / "client");
        dir_.Write("client/data/x.dll", "old");
        if (c.installed == Installed::Real) {
            fs::create_directories(dir_ / "client/bin32");
            fs::copy_file(BuiltUpdater(), dir_ / "client/bin32/SolvendaUpdater");
        }
        if (c.installed == Installed::Failing) WriteScript(dir_ / "client/bin32/SolvendaUpdater", "exit 3\n");
        fs::remove_all(folders_.root);
        dir_.Write("noexec/staging/update/data/x.dll", "new");
        WriteScript(staged, fresh);
        Vel::Test::ScopedEnv env;
        env.Set("TRAILSTARTER_TEST_RUNTIME_DIR", c.runtime.c_str());
        env.Set("TRAILSTARTER_TEST_FALLBACK_ROOT", c.fallbackRoot.c_str());

        Vel::Test::ScriptedUpdatePrompt prompt;
        try {
            EXPECT_TRUE(RunUpdater(folders_, 0, prompt));
            EXPECT_EQ(c.cause, "") << "applied";
        } catch (const UpdateException& e) {
            EXPECT_EQ(e.GetCode(), UpdateResult::ApplyError);
            EXPECT_EQ(e.GetFailure().cause, c.cause);
        }
        EXPECT_EQ(Vel::Test::ReadFile(ran), c.ranFrom.empty() ? "" : c.ranFrom.string() + "\n");
        if (!c.ranFrom.empty()) {
            EXPECT_FALSE(fs::exists(c.ranFrom)) << "the copy is left";
        }
        const bool applied = c.cause.empty();
        EXPECT_EQ(Vel::Test::ReadFile(dir_ / "client/data/x.dll"), applied ? "new" : "old");
        if (applied) {
            EXPECT_TRUE(Vel::Test::ReadFile(dir_ / "client/bin32/SolvendaUpdater") == "#!/bin/sh\n" + fresh)
                << "the client's updater is not the fresh one";
        }
        EXPECT_EQ(ElevatorRuns(), 0u);
    }
}

// At shutdown the wait gives up and leaves the updater to finish: one run from a copy keeps its
// file (an elevation command may still be asking for the password before it starts it).
TEST_F(UpdaterRunTest, AnUpdaterLeftRunningAtShutdownKeepsItsCopy) {
    const Vel::Test::NoexecVolume noexec(dir_ / "noexec");
    if (!noexec.Mounted()) GTEST_SKIP() << "no noexec tmpfs in a private mount namespace (needs root)";
    fs::create_directories(dir_ / "run");
    fs::permissions(dir_ / "run", fs::perms::owner_all);
    Vel::Test::ScopedEnv env;
    env.Set("TRAILSTARTER_TEST_RUNTIME_DIR", (dir_ / "run").c_str());
    env.Set("TRAILSTARTER_TEST_FALLBACK_ROOT", (dir_ / "noexec/root").c_str());
    folders_.root = (dir_ / "noexec/staging/").string();
    folders_.update = (dir_ / "noexec/staging/update/").string();
    const fs::path started = dir_ / "started";
    const fs::path go = dir_ / "go";
    const fs::path ended = dir_ / "ended";
    WriteScript(dir_ / "noexec/staging/update/bin32/SolvendaUpdater",
                "echo \"$0\" > '" + started.string() + "'\ni=0; while [ ! -e '" + go.string() +
                    "' ] && [ $i -lt 400 ]; do sleep 0.05; i=$((i+1)); done\ntouch '" + ended.string() + "'\n");
    FakeClock clock;
    Vel::Test::ManualRequestScheduler scheduler(clock);
    Init(&scheduler);
    Vel::Test::ScriptedUpdatePrompt prompt;
    std::atomic<int> code{-1};
    GetUpdateThreadPool()->Post([&] {
        try {
            RunUpdater(folders_, 0, prompt);
            code = 100;
        } catch (const UpdateException& e) {
            code = static_cast<int>(e.GetCode());
        }
    });
    const bool running = TestSupport::WaitFor([&] { return !Vel::Test::ReadFile(started).empty(); });
    Shutdown();
    std::ofstream(go) << "";
    ASSERT_TRUE(running);
    EXPECT_EQ(Vel::Test::ReadFile(started), (dir_ / "run/SolvendaUpdater").string() + "\n");
    EXPECT_EQ(code.load(), static_cast<int>(UpdateResult::Aborted));
    EXPECT_TRUE(fs::exists(dir_ / "run/SolvendaUpdater"));
    // The updater ends before its folder goes.
    EXPECT_TRUE(TestSupport::WaitFor([&] { return fs::exists(ended); }));
}

// The elevation command ends with 127 also when it cannot run the program (pkexec does): an
// updater that cannot be run is named with the real cause, elevated or plain, before anything is
// asked; only a runnable updater's 127 is a refusal.
TEST_F(UpdaterRunTest, AnUpdaterThatCannotRunIsNamedWithItsCauseNeverAsARefusal) {
    InstallElevator("not-authorised");
    const fs::path plainFile = dir_.Write("plain-file", "#!/bin/sh\nexit 0\n");
    fs::permissions(plainFile, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    fs::create_directories(dir_ / "folder");
    const std::string runnable = (dir_ / "client/bin32/SolvendaUpdater").string();
    struct Case {
        const char* what;
        std::string file;
        bool runas;
        std::string cause;
    };
    std::vector<Case> cases = {
        {"missing", (dir_ / "missing").string(), true,
         "The updater " + (dir_ / "missing").string() + " cannot be run: No such file or directory (error code 2)"},
        {"a folder", (dir_ / "folder").string(), true,
         "The updater " + (dir_ / "folder").string() + " cannot be run: Is a directory (error code 21)"},
        {"not executable, elevated", plainFile.string(), true,
         "The updater " + plainFile.string() + " cannot be run: it is not marked executable."},
        {"not executable, plain", plainFile.string(), false,
         "The updater " + plainFile.string() + " cannot be run: it is not marked executable."},
        {"runnable: a refusal", runnable, true,
         "The elevation command \"" + (dir_ / "elevator").string() +
             "\" refused to run the updater (exit code 127): not authorised, or no authentication agent is running."},
    };
    const Vel::Test::NoexecVolume noexec(dir_ / "noexec");
    if (noexec.Mounted()) {
        const fs::path onNoexec = dir_ / "noexec/SolvendaUpdater";
        fs::copy_file(BuiltUpdater(), onNoexec);
        const std::string cause = "The updater " + onNoexec.string() + " cannot be run: the file system at " +
                                  (dir_ / "noexec/").string() + " is mounted noexec, so no program can be run from it.";
        cases.push_back({"on a noexec volume, elevated", onNoexec.string(), true, cause});
        cases.push_back({"on a noexec volume, plain", onNoexec.string(), false, cause});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(dir_ / "elevator.log");
        LaunchDescription description;
        description.file = c.file;
        description.arguments = {"--update-client", folders_.update, folders_.client};
        description.runas = c.runas;
        try {
            RunProcessAndWait(description, true);
            ADD_FAILURE() << "no apply error";
        } catch (const UpdateException& e) {
            EXPECT_EQ(e.GetCode(), UpdateResult::ApplyError);
            EXPECT_EQ(e.GetFailure().cause, c.cause);
        }
        // Only the runnable updater was handed to the elevation command.
        EXPECT_EQ(ElevatorRuns(), c.file == runnable ? 1u : 0u);
    }
    if (!noexec.Mounted()) GTEST_SKIP() << "no noexec tmpfs in a private mount namespace (needs root): checked without";
}

// A freshly delivered updater is run in place of the client's; while it runs the update cannot
// be aborted.
TEST_F(UpdaterRunTest, AStagedUpdaterIsPreferredAndCannotBeAbortedWhileItApplies) {
    const fs::path started = dir_ / "started";
    const fs::path go = dir_ / "go";
    WriteScript(dir_ / "staging/update/bin32/SolvendaUpdater",
                "touch '" + started.string() +
                    "'\n"
                    "i=0; while [ ! -e '" +
                    go.string() +
                    "' ] && [ $i -lt 400 ]; do sleep 0.05; i=$((i+1)); done\n"
                    "[ -e '" +
                    go.string() + "' ]\n");
    WriteScript(dir_ / "client/bin32/SolvendaUpdater", "exit 5\n");
    InstallElevator("not-authorised");
    Vel::Test::ScriptedUpdatePrompt prompt;
    std::optional<bool> result;
    std::thread runner([&] {
        try {
            result = RunUpdater(folders_, 0, prompt);
        } catch (const Exception&) {
        }
    });
    const bool running = TestSupport::WaitFor([&] { return fs::exists(started); });
    const bool refused = !Abort();
    const bool flagClear = !IsAbortRequested();
    std::ofstream(go) << "";
    runner.join();
    ASSERT_TRUE(running);
    EXPECT_TRUE(refused);
    EXPECT_TRUE(flagClear);
    EXPECT_EQ(result, std::optional<bool>(true));
    EXPECT_TRUE(Abort());
}

// At shutdown the wait for a running program gives up, so the update pool is joined in time;
// the program is left to finish.
TEST_F(UpdaterRunTest, ShutdownEndsTheWaitForTheUpdater) {
    FakeClock clock;
    Vel::Test::ManualRequestScheduler scheduler(clock);
    Init(&scheduler);
    const fs::path pidFile = dir_ / "pid";
    std::atomic<int> code{-1};
    GetUpdateThreadPool()->Post([&] {
        try {
            LaunchDescription d;
            d.file = "/bin/sh";
            d.arguments = {"-c", "echo $$ > '" + pidFile.string() + "'; exec sleep 30"};
            RunProcessAndWait(d, true);
            code = 100;
        } catch (const UpdateException& e) {
            code = static_cast<int>(e.GetCode());
        }
    });
    ASSERT_TRUE(TestSupport::WaitFor([&] { return !Vel::Test::ReadFile(pidFile).empty(); }));
    const auto before = std::chrono::steady_clock::now();
    Shutdown();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
    EXPECT_EQ(code.load(), static_cast<int>(UpdateResult::Aborted));
    ::kill(std::stoi(Vel::Test::ReadFile(pidFile)), SIGKILL);
}

}  // namespace
