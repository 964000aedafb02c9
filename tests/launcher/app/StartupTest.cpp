#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <future>
#include <iostream>
#include <thread>

#include "delivery/update/UpdateManager.h"
#include "foundation/core/AppEnvironment.h"
#include "foundation/runtime/ProcessRuntime.h"
#include "foundation/config/SiteName.h"
#include "launcher/app/ActivationListener.h"
#include "launcher/app/TrailstarterApp.h"
#include "platform/InstanceActivation.h"
#include "platform/InstanceObject.h"
#include "tests/support/CurrentDirGuard.h"
#include "tests/support/PumpUntil.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/ScriptedPrompt.h"
#include "tests/support/TempDir.h"

using namespace Vel;
namespace fs = std::filesystem;

namespace {

class RecordingServices final : public IStartupServices {
public:
    std::vector<std::string> calls;
    int termsAnswer = kTermsAccepted;
    bool languageChosen = true;
    bool restart = false;
    std::vector<std::string> restartArguments;

    bool WaitForParentProcess(pid_t pid, int timeoutMs) override {
        calls.push_back("WaitForParentProcess " + std::to_string(pid) + " " + std::to_string(timeoutMs));
        return true;
    }
    bool EnsureLanguageChosen() override { return Record("EnsureLanguageChosen"), languageChosen; }
    int RunTermsDialog() override { return Record("RunTermsDialog"), termsAnswer; }
    void InitUserFolders(unsigned flags) override { Record("InitUserFolders " + std::to_string(flags)); }
    void CreateAppServices() override { Record("CreateAppServices"); }
    void StartRouter() override { Record("StartRouter"); }
    void InitUpdateManager() override { Record("InitUpdateManager"); }
    bool RunMainWindow() override {
        // The running instance holds its object while the window shows.
        calls.push_back(std::string("RunMainWindow held=") +
                        (Platform::InstanceObject::Exists(InstanceObjectName(true, "")) ? "1" : "0"));
        return restart;
    }
    void ShutdownTimedJobs() override { Record("ShutdownTimedJobs"); }
    void ShutdownUpdateManager() override { Record("ShutdownUpdateManager"); }
    void StopRouter() override { Record("StopRouter"); }
    void ShutdownContentDownload() override { Record("ShutdownContentDownload"); }
    void ReleaseConnections() override { Record("ReleaseConnections"); }
    void DestroyAppServices() override { Record("DestroyAppServices"); }
    bool RestartSelf() override {
        Record("RestartSelf");
        restartArguments = UpdateManager::RestartArguments();  // what the real restart passes
        return false;
    }

private:
    void Record(const std::string& call) { calls.push_back(call); }
};

// Each start-up runs in a fresh installation folder, with its own runtime folder for the locks.
class StartupTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("TRAILSTARTER_TEST_RUNTIME_DIR", runtime_.Path().c_str(), 1);
        fs::permissions(runtime_.Path(), fs::perms::owner_all, fs::perm_options::replace);
        fs::current_path(install_.Path());
        GetParameterStore() = ParameterStore();
        ResetRuntimeForTesting();
        SetExecutablePathForTesting((install_.Path() / "Trailstarter").string());
    }
    void TearDown() override {
        ResetRuntimeForTesting();
        GetParameterStore() = ParameterStore();
    }

    std::vector<std::string> Run(std::vector<std::string> arguments) {
        CTrailstarterApp app(services_, std::move(arguments));
        EXPECT_FALSE(app.InitInstance());
        EXPECT_EQ(app.ExitInstance(), 0);
        return services_.calls;
    }

    Vel::Test::CurrentDirGuard cwd_;
    Vel::Test::TempDir install_{"install"};
    Vel::Test::TempDir runtime_{"runtime"};
    RecordingServices services_;
    Vel::Test::ScriptedPrompt prompt_;
};

const std::vector<std::string> kServiceOrder = {
    "EnsureLanguageChosen",    "RunTermsDialog",       "InitUserFolders 3",  "CreateAppServices",     "StartRouter",
    "InitUpdateManager",       "RunMainWindow held=1", "ShutdownTimedJobs",  "ShutdownUpdateManager", "StopRouter",
    "ShutdownContentDownload", "ReleaseConnections",   "DestroyAppServices",
};

}  // namespace

TEST_F(StartupTest, ServicesStartAndStopInOrder) {
    EXPECT_EQ(Run({}), kServiceOrder);
    EXPECT_TRUE(prompt_.Questions().empty());
}

TEST_F(StartupTest, DecliningOrClosingTheTermsStartsNoService) {
    for (int answer : {kTermsDeclined, 2}) {
        SCOPED_TRACE(answer);
        services_.calls.clear();
        ResetRuntimeForTesting();
        services_.termsAnswer = answer;
        EXPECT_EQ(Run({}), (std::vector<std::string>{"EnsureLanguageChosen", "RunTermsDialog"}));
    }
}

TEST_F(StartupTest, QuietOrAPublicFolderSkipsTheTermsButNotTheLanguage) {
    for (const auto& args : {std::vector<std::string>{"-q"}, {"--change-public-users-dir", "/data"}}) {
        services_.calls.clear();
        ResetRuntimeForTesting();
        auto calls = Run(args);
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls.front(), "EnsureLanguageChosen");
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "RunTermsDialog"), 0);
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "DestroyAppServices"), 1);
    }
}

TEST_F(StartupTest, RestartAfterUpdatePassesQuietAndOurProcessId) {
    services_.restart = true;
    auto calls = Run({});
    EXPECT_EQ(calls.back(), "RestartSelf");
    EXPECT_EQ(services_.restartArguments,
              (std::vector<std::string>{"--quiet", "--wait-for-parent", std::to_string(::getpid())}));
    ASSERT_EQ(prompt_.Questions().size(), 1u);  // the restart failed in the fake
    EXPECT_EQ(prompt_.Questions()[0].text,
              "Failed to restart Trailstarter after update\r\nPlease try restarting it manually");
}

// A test installation set up on the command line must still talk to its own servers after the
// restart: every key=value parameter goes on as it came, one argument each; switches, bare names
// and unknown options do not.
TEST_F(StartupTest, RestartAfterUpdatePassesOnTheCommandLineParameters) {
    services_.restart = true;
    Run({"-q", "web.update.url=http://127.0.0.1:9/", "--allow-mutiple-instances", "bare.name", "a=b=c", "--unknown=1",
         "--flag", "web.news.host=two words", "=x", "web.update.url=http://127.0.0.1:10/"});
    EXPECT_EQ(services_.restartArguments,
              (std::vector<std::string>{"--quiet", "--wait-for-parent", std::to_string(::getpid()),
                                        "web.update.url=http://127.0.0.1:9/", "a=b=c", "web.news.host=two words",
                                        "web.update.url=http://127.0.0.1:10/"}));
}

TEST_F(StartupTest, AfterPatchWaitsThenShowsTheNoticeWithoutTakingTheObject) {
    auto calls = Run({"--after-patch", "--wait-for-parent", "4242"});
    EXPECT_EQ(calls, (std::vector<std::string>{"WaitForParentProcess 4242 10000"}));
    ASSERT_EQ(prompt_.Questions().size(), 1u);
    EXPECT_EQ(prompt_.Questions()[0].text, "New update system installed!\r\nPlease restart Solvenda Frontier.");
    EXPECT_EQ(prompt_.Questions()[0].icon, Platform::PromptIcon::Information);
    EXPECT_FALSE(fs::exists(Platform::InstanceObject::LockPath("Trailstarter_0")));
}

TEST_F(StartupTest, InstallationRootIsTheParentOfABinFolderAndStaleCrashFilesGo) {
    for (const char* bin : {"bin64", "BIN32"}) {
        ResetRuntimeForTesting();
        services_.calls.clear();
        install_.Write("Trailstarter.log", "old");
        install_.Write("Trailstarter.dmp", "old");
        install_.Write("Trailstarter_keep.log", "other");
        fs::create_directories(install_ / bin);
        fs::current_path(install_ / bin);
        Run({"-q"});
        EXPECT_EQ(fs::canonical(fs::current_path()), fs::canonical(install_.Path())) << bin;
        EXPECT_FALSE(fs::exists(install_ / "Trailstarter.log"));
        EXPECT_FALSE(fs::exists(install_ / "Trailstarter.dmp"));
        EXPECT_TRUE(fs::exists(install_ / "Trailstarter_keep.log"));
    }
}

TEST_F(StartupTest, CommandLineImportsAssignmentsAndIgnoresAMalformedLineWhole) {
    Run({"--quiet", "web.update.url=http://127.0.0.1:9/"});
    EXPECT_EQ(GetConfigString("web.update.url", "-"), "http://127.0.0.1:9/");
    EXPECT_EQ(std::count(services_.calls.begin(), services_.calls.end(), "RunTermsDialog"), 0);

    ResetRuntimeForTesting();
    GetParameterStore() = ParameterStore();
    services_.calls.clear();
    Run({"--quiet", "--wait-for-parent", "abc", "web.update.url=x"});
    EXPECT_EQ(GetConfigString("web.update.url", "-"), "-");
    EXPECT_EQ(services_.calls.front(), "EnsureLanguageChosen");  // no wait, and the terms are shown:
    EXPECT_EQ(std::count(services_.calls.begin(), services_.calls.end(), "RunTermsDialog"), 1);
}

TEST_F(StartupTest, InstanceNameCarriesHostIndexAndSite) {
    install_.Write("site.txt", "test2");
    Run({"-q", "host.index=3"});
    EXPECT_EQ(InstanceObjectName(true, ""), "Trailstarter_3_test2");
    EXPECT_EQ(InstanceObjectName(false, "Solvenda"), "Solvenda_3");
}

TEST_F(StartupTest, SecondStartWhileTheFirstHoldsTheObjectRunsNothing) {
    SetSiteNameForTesting("");
    ASSERT_TRUE(AcquireSingleInstance(false, "Trailstarter", -1, true, false));  // "the first instance"
    auto calls = Run({"-q"});
    EXPECT_TRUE(calls.empty());
    ASSERT_EQ(prompt_.Questions().size(), 1u);  // nobody listens for "activate" here
    EXPECT_EQ(prompt_.Questions()[0].text, "Trailstarter is already running");
}

// A start from a desktop session and one from `su` or `sudo -u` of the same player see different
// session variables: the second still finds the first's object, with and without the user's
// runtime folder; its lock file is in the temp folder either way, and in the runtime folder too.
TEST_F(StartupTest, TheSessionsVariablesDoNotMoveTheObject) {
    for (const bool userRuntime : {true, false}) {
        SCOPED_TRACE(userRuntime ? "user runtime folder" : "temp fallback");
        Vel::Test::TempDir root("root"), desktop("desktop"), shell("shell");
        fs::create_directory(root / "tmp");
        Vel::Test::ScopedEnv env;
        if (!userRuntime) env.Set("TRAILSTARTER_TEST_RUNTIME_DIR", (root / "no-user-runtime").c_str());
        env.Set("TRAILSTARTER_TEST_FALLBACK_ROOT", root.Path().c_str());
        const auto session = [&env](const fs::path& home, bool withRuntime) {
            env.Set("HOME", home.c_str());
            env.Set("TMPDIR", home.c_str());
            env.Set("XDG_CACHE_HOME", (home / ".cache").c_str());
            env.Set("XDG_RUNTIME_DIR", withRuntime ? home.c_str() : nullptr);
        };
        fs::permissions(desktop.Path(), fs::perms::owner_all, fs::perm_options::replace);
        session(desktop.Path(), true);
        ResetRuntimeForTesting();
        SetSiteNameForTesting("");
        ASSERT_TRUE(AcquireSingleInstance(false, "Trailstarter", -1, true, false));  // "the desktop's launcher"
        const std::string lock = Platform::InstanceObject::LockPath("Trailstarter_0");

        session(shell.Path(), false);
        services_.calls.clear();
        const std::size_t asked = prompt_.Questions().size();
        EXPECT_TRUE(Run({"-q"}).empty());
        ASSERT_EQ(prompt_.Questions().size(), asked + 1);
        EXPECT_EQ(prompt_.Questions().back().text, "Trailstarter is already running");
        EXPECT_EQ(Platform::InstanceObject::LockPath("Trailstarter_0"), lock);
        EXPECT_EQ(fs::path(lock).parent_path(), root / "tmp" / ("trailstarter-" + std::to_string(::geteuid())));
        if (userRuntime) {
            EXPECT_TRUE(fs::exists(runtime_ / "Trailstarter_0.lock"));
        }
        ResetRuntimeForTesting();
    }
}

// The user's runtime folder is taken, beside the temp folder that stays the primary one, only
// when it is a real folder of the user's, closed to everyone else. It is never made.
TEST(RuntimeFolder, TheUsersRuntimeFolderIsTakenOnlyWhenItIsTheirsAndPrivate) {
    struct Case {
        const char* name;
        bool make, link;
        uid_t owner;  // 0: ours
        mode_t mode;
        bool taken;
    } cases[] = {
        {"ours and private", true, false, 0, 0700, true},
        {"missing", false, false, 0, 0700, false},
        {"a link to our private folder", true, true, 0, 0700, false},
        {"open to the group", true, false, 0, 0750, false},
        {"open to all", true, false, 0, 0777, false},
        {"another user's", true, false, 65534, 0700, false},
    };
    const uid_t uid = ::geteuid();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.owner != 0 && uid != 0) {
            std::cout << "skipped (needs root to give a folder away): " << c.name << "\n";
            continue;
        }
        Vel::Test::TempDir root("root");
        fs::create_directory(root / "tmp");
        const fs::path run = root / "run" / std::to_string(uid);
        fs::create_directory(root / "run");
        if (c.make) {
            const fs::path real = c.link ? root / "elsewhere" : run;
            fs::create_directories(real);
            ASSERT_EQ(::chmod(real.c_str(), c.mode), 0);
            if (c.owner != 0) {
                ASSERT_EQ(::chown(real.c_str(), c.owner, c.owner), 0);
            }
            if (c.link) fs::create_directory_symlink(real, run);
        }
        const Platform::RuntimeFolderPlaces places{run.string(), (root / "tmp").string(), (root / "home").string()};
        const Platform::RuntimeDirectoryChoice choice = Platform::ChooseRuntimeDirectory(uid, places);
        const std::string temp = (root / "tmp" / ("trailstarter-" + std::to_string(uid))).string();
        EXPECT_EQ(choice.path, temp);
        const std::vector<std::string> taken =
            c.taken ? std::vector<std::string>{run.string(), temp} : std::vector<std::string>{temp};
        EXPECT_EQ(choice.paths, taken);
        EXPECT_EQ(fs::exists(fs::symlink_status(run)), c.make);
    }
}

// One folder reached by two names (here the runtime folder is the temp folder through a linked
// parent) is one folder: its object is taken once, not refused by our own second lock on it.
TEST(RuntimeFolder, OneFolderReachedByTwoNamesIsTakenOnce) {
    Vel::Test::TempDir root("root");
    fs::create_directory(root / "tmp");
    fs::create_directory_symlink(root / "tmp", root / "alias");
    const std::string leaf = "trailstarter-" + std::to_string(::geteuid());
    const fs::path run = root / "alias" / leaf;
    Vel::Test::ScopedEnv env;
    env.Set("TRAILSTARTER_TEST_RUNTIME_DIR", run.c_str());
    env.Set("TRAILSTARTER_TEST_FALLBACK_ROOT", root.Path().c_str());
    fs::create_directory(root / "tmp" / leaf);
    fs::permissions(root / "tmp" / leaf, fs::perms::owner_all, fs::perm_options::replace);

    const std::vector<std::string> once{run.string()};
    EXPECT_EQ(Platform::ChooseRuntimeDirectory().paths, once);
    Platform::InstanceObject object;
    EXPECT_EQ(object.Create("Trailstarter_0"), Platform::InstanceObject::Result::New);
}

// Without the user's runtime folder the objects live in "/tmp/trailstarter-<uid>". When that
// folder is someone else's, open to others (its group included), or a link, it is not ours to
// read: the start takes its object in "<home>/.cache/trailstarter-<uid>" (made 0700 with its
// parents) and runs, instead of reporting a running instance.
TEST_F(StartupTest, ATempFolderThatIsNotOursAndPrivateIsPassedOverForTheCacheFolder) {
    struct Case {
        const char* name;
        uid_t owner;  // 0: ours
        mode_t mode;
        bool link;
    } cases[] = {
        {"another user's folder open to all", 65534, 0777, false},
        {"another user's private folder", 65534, 0700, false},
        {"our folder open to all", 0, 0777, false},
        {"our folder open to the group", 0, 0750, false},
        {"our folder open to the group to write", 0, 0770, false},
        {"a link to our private folder", 0, 0700, true},
    };
    const std::string leaf = "trailstarter-" + std::to_string(::geteuid());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.owner != 0 && ::geteuid() != 0) {
            std::cout << "skipped (needs root to give a folder away): " << c.name << "\n";
            continue;
        }
        Vel::Test::TempDir root("root");
        const fs::path tmp = root / "tmp", cache = root.Path();
        fs::create_directory(tmp);
        Vel::Test::ScopedEnv env;
        env.Set("TRAILSTARTER_TEST_RUNTIME_DIR", (root / "no-user-runtime").c_str());
        env.Set("TRAILSTARTER_TEST_FALLBACK_ROOT", root.Path().c_str());
        const fs::path shared = tmp / leaf;
        if (c.link) {
            fs::create_directory(tmp / "elsewhere");
            fs::create_directory_symlink(tmp / "elsewhere", shared);
        } else {
            fs::create_directory(shared);
        }
        ASSERT_EQ(::chmod(shared.c_str(), c.mode), 0);
        if (c.owner != 0) {
            ASSERT_EQ(::chown(shared.c_str(), c.owner, c.owner), 0);
        }

        services_.calls.clear();
        ResetRuntimeForTesting();
        std::vector<std::string> expected = kServiceOrder;
        expected.erase(expected.begin() + 1);  // -q: no terms
        EXPECT_EQ(Run({"-q"}), expected);
        EXPECT_TRUE(prompt_.Questions().empty());

        const fs::path own = cache / "home/.cache" / leaf;
        EXPECT_EQ(Platform::RuntimeDirectory(), own.string());
        EXPECT_TRUE(fs::exists(own / "Trailstarter_0.lock"));
        EXPECT_TRUE(fs::is_empty(c.link ? tmp / "elsewhere" : shared));
        for (const fs::path& made : {cache / "home", cache / "home/.cache", own}) {
            struct stat st {};
            ASSERT_EQ(::lstat(made.c_str(), &st), 0) << made;
            EXPECT_EQ(st.st_mode & 07777, 0700u) << made;
        }
        ResetRuntimeForTesting();
    }
}

// With no folder of our own to hold the object in (here: the cache folder is too long for a
// socket address beside the lock), the start ends with the folder and the reason, never with
// "already running".
TEST_F(StartupTest, NoUsableRuntimeFolderIsReportedAsSuchAndStartsNothing) {
    Vel::Test::TempDir base("tmp");
    const std::string root = (base / std::string(Platform::kMaxRuntimeDirectoryLength, 'r')).string();
    const fs::path tmp = fs::path(root) / "tmp";
    fs::create_directories(tmp);
    Vel::Test::ScopedEnv env;
    env.Set("TRAILSTARTER_TEST_RUNTIME_DIR", (base / "no-user-runtime").c_str());
    env.Set("TRAILSTARTER_TEST_FALLBACK_ROOT", root.c_str());
    const std::string leaf = "trailstarter-" + std::to_string(::geteuid());
    fs::create_directory(tmp / leaf);
    ASSERT_EQ(::chmod((tmp / leaf).c_str(), 0777), 0);
    const std::string cache = root + "/home/.cache";

    EXPECT_TRUE(Run({"-q"}).empty());
    ASSERT_EQ(prompt_.Questions().size(), 1u);
    EXPECT_EQ(prompt_.Questions()[0].text, "Trailstarter cannot create its instance lock in " + cache + "/" + leaf +
                                               " and does not start.\n\nFile name too long (error code 36)");
    EXPECT_EQ(prompt_.Questions()[0].icon, Platform::PromptIcon::Error);
    EXPECT_FALSE(fs::exists(cache));
}

// A second process is refused while the first holds the object, and succeeds once the first
// was killed, although the lock file stays behind.
TEST(InstanceObject, KilledHolderLeavesTheObjectFree) {
    Vel::Test::TempDir runtime("runtime");
    fs::permissions(runtime.Path(), fs::perms::owner_all, fs::perm_options::replace);
    ::setenv("TRAILSTARTER_TEST_RUNTIME_DIR", runtime.Path().c_str(), 1);

    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        Platform::InstanceObject object;
        const char ok = object.Create("Holder_0") == Platform::InstanceObject::Result::New ? '1' : '0';
        (void)!::write(ready[1], &ok, 1);
        ::pause();
        ::_exit(0);
    }
    char ok = 0;
    ASSERT_EQ(::read(ready[0], &ok, 1), 1);
    ASSERT_EQ(ok, '1');

    Platform::InstanceObject second;
    EXPECT_EQ(second.Create("Holder_0"), Platform::InstanceObject::Result::Existed);
    EXPECT_TRUE(Platform::InstanceObject::Exists("Holder_0"));
    EXPECT_FALSE(second.Wait(0));

    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_TRUE(fs::exists(Platform::InstanceObject::LockPath("Holder_0")));
    EXPECT_FALSE(Platform::InstanceObject::Exists("Holder_0"));
    EXPECT_TRUE(second.Wait(20000));

    Platform::InstanceObject third;
    EXPECT_EQ(third.Create("Holder_0"), Platform::InstanceObject::Result::Existed);
    EXPECT_FALSE(Platform::InstanceObject::Exists("Missing_0"));
    EXPECT_FALSE(fs::exists(Platform::InstanceObject::LockPath("Missing_0")));
    ::close(ready[0]);
    ::close(ready[1]);
}

TEST(InstanceActivation, ASecondStartRaisesTheListeningInstance) {
    Vel::Test::TempDir runtime("runtime");
    fs::permissions(runtime.Path(), fs::perms::owner_all, fs::perm_options::replace);
    ::setenv("TRAILSTARTER_TEST_RUNTIME_DIR", runtime.Path().c_str(), 1);
    int argc = 1;
    char name[] = "test";
    char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    ActivationListener listener("Raise_0");
    ASSERT_TRUE(listener.IsListening());

    // A long site name would not fit a socket address: the socket takes a short name instead.
    const std::string longName = "Raise_0_" + std::string(120, 's');
    ActivationListener longListener(longName);
    ASSERT_TRUE(longListener.IsListening());
    EXPECT_LT(Platform::ActivationSocketPath(longName).size(), 108u);

    for (const std::string& name : {std::string("Raise_0"), longName}) {
        auto answer = std::async(std::launch::async, [name] { return Platform::RequestActivation(name, 20000); });
        ASSERT_TRUE(
            Vel::Test::PumpUntil([&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                                 std::chrono::seconds(30)));
        EXPECT_TRUE(answer.get()) << name;
    }
    EXPECT_FALSE(Platform::RequestActivation("Nobody_0", 500));
}

// The asking side needs no user interface: only a whole "ok" line from the listener counts, and
// a listener that never answers costs the asker its bound, not more.
TEST(InstanceActivation, OnlyAWholeOkLineAnswersTheAsker) {
    Vel::Test::TempDir runtime("runtime");
    fs::permissions(runtime.Path(), fs::perms::owner_all, fs::perm_options::replace);
    Vel::Test::ScopedEnv env;
    env.Set("TRAILSTARTER_TEST_RUNTIME_DIR", runtime.Path().c_str());
    const std::string path = Platform::ActivationSocketPath("Plain_0");
    ASSERT_FALSE(path.empty());
    const int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(server, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(server, 4), 0);

    struct Case {
        const char* name;
        std::string reply;
        bool closeAfterReply;  // else the listener keeps the connection until the asker goes
        bool expected;
    } cases[] = {
        {"ok", "ok\n", true, true},
        {"ok among blanks", " ok \r\n", false, true},
        {"another answer", "no\n", true, false},
        {"ok without its line end", "ok", true, false},
        {"ok without its line end, left open", "ok", false, false},
        {"no answer", "", false, false},
        {"a line too long", std::string(80, 'o') + "k\n", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string received;
        std::thread listener([&] {
            pollfd waiting{server, POLLIN, 0};
            if (::poll(&waiting, 1, 20000) != 1) return;
            const int connection = ::accept(server, nullptr, nullptr);
            if (connection < 0) return;
            char ch = 0;
            pollfd reading{connection, POLLIN, 0};
            while (received.size() < 64 && ::poll(&reading, 1, 20000) == 1 && ::read(connection, &ch, 1) == 1) {
                received += ch;
                if (ch == '\n') break;
            }
            if (!c.reply.empty()) {
                EXPECT_EQ(::write(connection, c.reply.data(), c.reply.size()), static_cast<ssize_t>(c.reply.size()));
            }
            // Left open: until the asker closes its end (bounded, should it never).
            if (!c.closeAfterReply) {
                while (::poll(&reading, 1, 20000) == 1 && ::read(connection, &ch, 1) == 1) {
                }
            }
            ::close(connection);
        });
        auto answer = std::async(std::launch::async, [] { return Platform::RequestActivation("Plain_0", 300); });
        const bool ended = answer.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
        listener.join();
        ASSERT_TRUE(ended) << "the asker did not keep its bound";
        EXPECT_EQ(answer.get(), c.expected);
        EXPECT_EQ(received, "activate\n");
    }
    ::close(server);
}

namespace {

// The user's runtime folder and the temp fallback below a test root (the seams of
// platform/InstanceObject.h), for starts that see them change between or under them.
class MovingRuntimeFolders {
public:
    MovingRuntimeFolders() {
        fs::create_directory(root_ / "tmp");
        env_.Set("TRAILSTARTER_TEST_RUNTIME_DIR", Run().c_str());
        env_.Set("TRAILSTARTER_TEST_FALLBACK_ROOT", root_.Path().c_str());
    }
    fs::path Run() const { return root_ / "run"; }
    fs::path Temp() const { return root_ / "tmp" / ("trailstarter-" + std::to_string(::geteuid())); }

    // logind makes the runtime folder at login (0700) and takes it away, with all in it, at
    // logout at once (here: moved aside, since a start may still be making a file in it).
    void SetRuntimeFolder(bool present) {
        if (!present) {
            if (fs::exists(Run())) fs::rename(Run(), root_ / ("gone-" + std::to_string(++gone_)));
            return;
        }
        fs::create_directory(Run());
        fs::permissions(Run(), fs::perms::owner_all, fs::perm_options::replace);
    }
    // A temp folder open to others is not ours to hold objects in.
    void SetTempMode(mode_t mode) const {
        fs::create_directory(Temp());
        ASSERT_EQ(::chmod(Temp().c_str(), mode), 0);
    }

private:
    Vel::Test::TempDir root_{"root"};
    Vel::Test::ScopedEnv env_;
    int gone_ = 0;
};

}  // namespace

// The first start took its object before the folders changed, the second after: the second still
// finds it held, its activation request reaches the first's listener, and it takes the object
// once the first let go.
TEST(InstanceObject, ASecondStartFindsTheFirstWhicheverFolderCameOrWentBetween) {
    struct Case {
        const char* name;
        bool runtimeBefore, runtimeAfter;
        mode_t tempBefore, tempAfter;
    } cases[] = {
        {"runtime folder made between the starts (su, then the desktop)", false, true, 0700, 0700},
        {"runtime folder removed between the starts (logout, screen lives on)", true, false, 0700, 0700},
        {"temp folder became ours between the starts (the first took the cache)", false, false, 0777, 0700},
    };
    int argc = 1;
    char program[] = "test";
    char* argv[] = {program, nullptr};
    QApplication app(argc, argv);
    const std::string name = "Trailstarter_0";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MovingRuntimeFolders folders;
        folders.SetRuntimeFolder(c.runtimeBefore);
        folders.SetTempMode(c.tempBefore);
        Platform::InstanceObject first;
        ASSERT_EQ(first.Create(name), Platform::InstanceObject::Result::New);
        ActivationListener listener(name);
        ASSERT_TRUE(listener.IsListening());

        folders.SetRuntimeFolder(c.runtimeAfter);
        folders.SetTempMode(c.tempAfter);
        Platform::InstanceObject second;
        EXPECT_EQ(second.Create(name), Platform::InstanceObject::Result::Existed);
        EXPECT_TRUE(Platform::InstanceObject::Exists(name));
        auto answer = std::async(std::launch::async, [name] { return Platform::RequestActivation(name, 20000); });
        ASSERT_TRUE(
            Vel::Test::PumpUntil([&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                                 std::chrono::seconds(30)));
        EXPECT_TRUE(answer.get());
        EXPECT_FALSE(second.Wait(0));

        first.Release();
        EXPECT_TRUE(second.Wait(20000));
        Platform::InstanceObject third;
        EXPECT_EQ(third.Create(name), Platform::InstanceObject::Result::Existed);
    }
}

// Two starts at nearly the same moment, the runtime folder made or removed between the first's
// go and the second's: whoever wins, exactly one holds the object and the other finds it held.
TEST(InstanceObject, TwoStartsAtOnceNeverBothHoldTheObject) {
    MovingRuntimeFolders folders;
    folders.SetTempMode(0700);
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        const bool runtimeAtStart = round % 2 == 0;
        folders.SetRuntimeFolder(runtimeAtStart);
        int go[2], results[2], done[2];
        ASSERT_EQ(::pipe(go), 0);
        ASSERT_EQ(::pipe(results), 0);
        ASSERT_EQ(::pipe(done), 0);
        pid_t children[2] = {-1, -1};
        for (pid_t& child : children) {
            child = ::fork();
            ASSERT_GE(child, 0);
            if (child != 0) continue;
            ::close(go[1]);
            ::close(results[0]);
            ::close(done[1]);
            char byte = 0;
            (void)!::read(go[0], &byte, 1);  // one byte each: go
            Platform::InstanceObject start;
            const Platform::InstanceObject::Result result = start.Create("Trailstarter_0");
            byte = result == Platform::InstanceObject::Result::New       ? 'N'
                   : result == Platform::InstanceObject::Result::Existed ? 'E'
                                                                         : 'F';
            (void)!::write(results[1], &byte, 1);
            (void)!::read(done[0], &byte, 1);  // hold until the parent has both answers
            ::_exit(0);
        }
        ::close(go[0]);
        ::close(results[1]);
        ::close(done[0]);
        // One child starts, the folder changes, the other starts while the first may still look.
        ASSERT_EQ(::write(go[1], "g", 1), 1);
        folders.SetRuntimeFolder(!runtimeAtStart);
        ASSERT_EQ(::write(go[1], "g", 1), 1);
        ::close(go[1]);
        std::string answers;
        pollfd reading{results[0], POLLIN, 0};
        char byte = 0;
        while (answers.size() < 2 && ::poll(&reading, 1, 20000) == 1 && ::read(results[0], &byte, 1) == 1)
            answers += byte;
        ::close(done[1]);
        for (const pid_t child : children) ::waitpid(child, nullptr, 0);
        ::close(results[0]);
        ASSERT_EQ(answers.size(), 2u);
        std::sort(answers.begin(), answers.end());
        EXPECT_EQ(answers, "EN");
    }
}
