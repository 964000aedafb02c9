// The end of a desktop session, with the launcher's own executable: SIGTERM, SIGHUP and SIGINT
// close it as its close box does (the worker aborted, the archives flushed, the services
// stopped, the staging folder removed, the instance object let go), a question that waits
// answers Cancel, a second signal ends it at once, and an updater that still runs keeps its
// staging folder until the next start after its end.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "delivery/update/StagingFolder.h"
#include "foundation/config/RegistrySettings.h"
#include "foundation/config/SettingKey.h"
#include "platform/InstanceObject.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/IsolatedSettings.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TempDir.h"
#include "tests/support/WaitFor.h"
#include "tools/standin-server/StandinServer.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The launcher ends within this after a signal; its own bound is 5 s.
// A clean close is not timed here: the launchers get a bound far beyond the player's 5 s, so
// that a loaded machine cannot turn a clean end into the bound's; the bound itself is tested
// in the launcher's own tests and by the test that leaves the updater running.
constexpr const char* kCleanCloseBoundMs = "120000";
constexpr auto kEndLimit = 150s;
constexpr const char* kInstanceName = "Trailstarter_0";

using Vel::Test::BuildDir;

std::vector<fs::path> StagingFolders(const fs::path& tmp) {
    std::vector<fs::path> found;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(tmp, ec))
        if (Vel::UpdateManager::IsStagingName(e.path().filename().string())) found.push_back(e.path());
    return found;
}

std::vector<fs::path> Unflushed(const fs::path& folder) {
    std::vector<fs::path> found;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(folder, ec))
        if (e.path().extension() == ".unflushed") found.push_back(e.path());
    return found;
}

class SessionEndTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(tmp_);
        fs::create_directories(runtime_);
        fs::permissions(runtime_, fs::perms::owner_all);
        env_.Set("TMPDIR", tmp_.c_str());
        env_.Set("TRAILSTARTER_TEST_RUNTIME_DIR", runtime_.c_str());
        env_.Set("QT_QPA_PLATFORM", "offscreen");
        env_.Set("TRAILSTARTER_TERMINATION_BOUND_MS", kCleanCloseBoundMs);
        // The browser engine's own library frees some objects through a base of another size;
        // in a sanitizer build of the launcher that report is about the engine, not about us.
        const char* asan = std::getenv("ASAN_OPTIONS");
        env_.Set("ASAN_OPTIONS", (std::string(asan != nullptr ? asan : "") + ":new_delete_type_mismatch=0").c_str());
        // A player who chose English before: no language dialog.
        const auto& language = Vel::Settings::Language;
        Vel::WriteSettingInt(language.section, language.name, 1, language.scope);
        fs::create_directories(install_ / "bin32");
        fs::copy_file(BuildDir() + "/launcher/Trailstarter", install_ / "Trailstarter");
        fs::copy_file(BuildDir() + "/tools/updater/SolvendaUpdater", install_ / "bin32/SolvendaUpdater");
    }

    void MakeSite(const fs::path& client, const std::vector<std::string>& more = {}) {
        std::vector<std::string> args{"--client", client.string(), "--out", site_.string()};
        args.insert(args.end(), more.begin(), more.end());
        Vel::Test::ChildProcess make(Vel::Test::ToolPath("make-site"), args);
        ASSERT_EQ(make.Wait(), 0);
    }

    std::unique_ptr<Vel::Test::ChildProcess> StartLauncher(
        const std::string& url, bool quiet = true,
        Vel::Test::ChildProcess::Group group = Vel::Test::ChildProcess::Group::Ours) {
        std::vector<std::string> args;
        if (quiet) args.push_back("--quiet");
        args.push_back("web.update.url=" + url);
        args.push_back("web.terms.url=" + url);
        return std::make_unique<Vel::Test::ChildProcess>((install_ / "Trailstarter").string(), args, install_.string(),
                                                         group);
    }

    // The instance object is taken: the start has come past its single-instance step.
    static bool InstanceHeld() { return Vel::Platform::InstanceObject::Exists(kInstanceName); }

    Vel::Test::TempDir dir_{"session-end"};
    fs::path install_ = dir_ / "install";
    fs::path site_ = dir_ / "site";
    fs::path tmp_ = dir_ / "tmp";
    fs::path runtime_ = dir_ / "runtime";
    Vel::Test::ScopedEnv env_;
};

// SIGTERM in the middle of the planet download: the download is aborted and the archives'
// open flush cycle is written out before the launcher ends by itself.
TEST_F(SessionEndTest, SigtermDuringThePlanetDownloadFlushesTheArchivesAndEndsCleanly) {
    const fs::path client = dir_ / "client";
    std::uint32_t seed = 7;
    for (const char* planet : {"terra/alpha", "terra/beta", "vega/gamma"}) {
        for (int n = 0; n < 8; ++n) {
            std::string content(120000, '\0');
            for (char& c : content) c = static_cast<char>((seed = seed * 1664525u + 1013904223u) >> 24);
            dir_.Write(std::string("planets/") + planet + "/maps/tile" + std::to_string(n) + ".dat", content);
        }
    }
    dir_.Write("client/version.txt", "1.0.0.1");
    fs::create_directories(site_);
    Standin::ServerConfig config;
    config.root = site_.string();
    Standin::HttpServer server(config);
    server.Start();
    MakeSite(client,
             {"--planets", (dir_ / "planets").string(), "--required", "terra/alpha", "--server", server.BaseUrl()});
    // The installation is current (the program data included): the planets come at once.
    fs::copy(client, install_, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    Standin::Fault slow;
    slow.kind = Standin::FaultKind::kSlowBody;
    slow.chunk = 4096;
    slow.intervalMs = 20;
    server.SetFault("*", slow);

    auto launcher = StartLauncher(server.BaseUrl());
    const fs::path content = install_ / "public_users_data/dynamic_content";
    // Some planet files are in archives, with their flush still open.
    ASSERT_TRUE(TestSupport::WaitFor([&] { return !Unflushed(content).empty(); }, 120s))
        << "no planet file was written";
    ASSERT_EQ(::kill(launcher->Pid(), SIGTERM), 0);
    EXPECT_EQ(launcher->Wait(kEndLimit), 0);
    EXPECT_TRUE(Unflushed(content).empty()) << Unflushed(content).front();
    EXPECT_FALSE(InstanceHeld());
}

// SIGINT while the disk-space question (asked for the update pool through the GUI thread)
// waits: the question's Cancel ends the run as aborted, its staging folder goes, and so does the
// launcher.
TEST_F(SessionEndTest, SigintWhileAQuestionWaitsIsItsCancel) {
    // An update far larger than any disk.
    dir_.Write(
        "site/client_files.xml",
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<files version=\"1.0.0.1\" client_crc=\"0\" client_crc64=\"0\">\n"
        "  <file path=\"data/huge.bin\" sha1=\"0123456789012345678901234567890123456789\" "
        "sha1_zip=\"0123456789012345678901234567890123456789\" size=\"1099511627776000\" "
        "size_zip=\"1000\"/>\n</files>\n");
    dir_.Write("install/version.txt", "1.0.0.0");
    Standin::ServerConfig config;
    config.root = site_.string();
    Standin::HttpServer server(config);
    server.Start();

    auto launcher = StartLauncher(server.BaseUrl());
    // The staging folder is made just before the question.
    ASSERT_TRUE(TestSupport::WaitFor([&] { return !StagingFolders(tmp_).empty(); }, 120s));
    ASSERT_EQ(::kill(launcher->Pid(), SIGINT), 0);
    EXPECT_EQ(launcher->Wait(kEndLimit), 0);
    EXPECT_TRUE(StagingFolders(tmp_).empty());
    EXPECT_FALSE(InstanceHeld());
}

// SIGTERM while the update list's request waits on a server that accepted it and stays silent:
// the close ends the request at once, so the update pool's thread ends in time and the launcher
// closes cleanly, not through its threads' join limit (a fatal error that leaves a dump).
TEST_F(SessionEndTest, SigtermWhileTheUpdateListWaitsOnASilentServerEndsCleanly) {
    dir_.Write("site/client_files.xml", "<files version=\"1.0.0.1\"/>");
    dir_.Write("install/version.txt", "1.0.0.0");
    Standin::ServerConfig config;
    config.root = site_.string();
    Standin::HttpServer server(config);
    server.Start();
    Standin::Fault silent;
    silent.kind = Standin::FaultKind::kSilent;
    server.SetFault("/client_files.xml", silent);

    auto launcher = StartLauncher(server.BaseUrl());
    const auto listAsked = [&] {
        for (const auto& request : server.RequestLog())
            if (request.path == "/client_files.xml") return true;
        return false;
    };
    ASSERT_TRUE(TestSupport::WaitFor(listAsked, 120s)) << "the update list was never asked for";
    ASSERT_EQ(::kill(launcher->Pid(), SIGTERM), 0);
    EXPECT_EQ(launcher->Wait(kEndLimit), 0);
    EXPECT_FALSE(launcher->Signalled());
    EXPECT_FALSE(InstanceHeld());
}

// SIGTERM while the terms of use wait for an answer: the start ends as if they were declined,
// and nothing is started.
TEST_F(SessionEndTest, SigtermWhileTheTermsWaitEndsTheStart) {
    dir_.Write("site/index.html", "<html><body>Terms</body></html>");
    Standin::ServerConfig config;
    config.root = site_.string();
    Standin::HttpServer server(config);
    server.Start();

    auto launcher = StartLauncher(server.BaseUrl(), false);
    // The dialog asks for its page as it opens.
    const auto termsAsked = [&] {
        for (const auto& request : server.RequestLog())
            if (request.path.find("terms-of-use") != std::string::npos) return true;
        return false;
    };
    ASSERT_TRUE(TestSupport::WaitFor(termsAsked, 120s)) << "the terms were never shown";
    ASSERT_EQ(::kill(launcher->Pid(), SIGTERM), 0);
    EXPECT_EQ(launcher->Wait(kEndLimit), 0);
    for (const auto& request : server.RequestLog())
        EXPECT_EQ(request.path.find("client_files.xml"), std::string::npos) << "an update was started";
    EXPECT_FALSE(InstanceHeld());
}

// A terminal's hang-up to the launcher's whole job while the updater applies: the updater, in a
// process group of its own, does not get it; the close waits for it (an update is never cut short) up to
// the bound, then the launcher ends with the signal's status and leaves the updater to finish
// with its staging folder. Once the updater has ended, the next start removes that folder
// first thing, also when it updates nothing; two signals at once end that start at once, with the second one's
// status, whichever that is.
TEST_F(SessionEndTest, AnUpdaterThatOutlivesTheLauncherKeepsItsFolderUntilTheNextStart) {
    // Orphans come to this process, so that the updater can be reaped here.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    const fs::path client = dir_ / "client";
    dir_.Write("client/data/a.bin", std::string(40000, 'n'));
    dir_.Write("client/data/b.bin", std::string(40000, 'm'));
    dir_.Write("client/version.txt", "1.0.0.1");
    MakeSite(client);
    dir_.Write("install/data/a.bin", "old");
    dir_.Write("install/version.txt", "1.0.0.0");
    Standin::ServerConfig config;
    config.root = site_.string();
    Standin::HttpServer server(config);
    server.Start();

    pid_t updater = 0;
    fs::path staging;
    {
        Vel::Test::ScopedEnv fault;
        fault.Set("TRAILSTARTER_UPDATER_TEST_FAULT", "pause-after:1");
        // The player's bound: the close waits for the held updater until it runs out.
        fault.Set("TRAILSTARTER_TERMINATION_BOUND_MS", "5000");
        // Started from a terminal: the launcher is the job's process group.
        auto launcher = StartLauncher(server.BaseUrl(), true, Vel::Test::ChildProcess::Group::OwnJob);
        // The updater's own output goes to the launcher, not here: its pause shows as the first
        // file it put in place (it then waits up to a minute, version.txt still the old one).
        const auto paused = [&] {
            return Vel::Test::ReadFile(dir_ / "install/data/a.bin") == std::string(40000, 'n') ||
                   Vel::Test::ReadFile(dir_ / "install/data/b.bin") == std::string(40000, 'm');
        };
        ASSERT_TRUE(TestSupport::WaitFor(paused, 120s)) << "the updater did not reach its pause";
        ASSERT_EQ(Vel::Test::ReadFile(dir_ / "install/version.txt"), "1.0.0.0") << "the updater did not pause";
        // The terminal closes: its hang-up goes to the whole job, which the updater is not part of.
        const auto signalled = std::chrono::steady_clock::now();
        ASSERT_EQ(::kill(-launcher->Pid(), SIGHUP), 0);
        EXPECT_EQ(launcher->Wait(kEndLimit), 128 + SIGHUP);
        EXPECT_FALSE(launcher->Signalled()) << "the signal's default action ended it";
        EXPECT_GE(std::chrono::steady_clock::now() - signalled, 4s) << "the close did not wait for the updater";
        EXPECT_FALSE(InstanceHeld());
        const auto left = StagingFolders(tmp_);
        ASSERT_EQ(left.size(), 1u) << "the updater's staging folder was not kept";
        staging = left.front();
        EXPECT_TRUE(fs::exists(staging / "update/version.txt"));
        std::istringstream record(Vel::Test::ReadFile(staging / Vel::UpdateManager::kStagingProcessName));
        record >> updater;
        ASSERT_GT(updater, 0);
        EXPECT_EQ(::kill(updater, 0), 0) << "the updater should still run";
    }
    ASSERT_EQ(::kill(updater, SIGKILL), 0);
    int reaped = 0;
    ASSERT_EQ(::waitpid(updater, &reaped, 0), updater);

    // The next start finds no update list, so no update prepares a folder of its own: only the
    // start's own clean-up can remove the stale one.
    Standin::Fault missing;
    missing.kind = Standin::FaultKind::kStatus;
    missing.status = 404;
    server.SetFault("/client_files.xml", missing);
    auto again = StartLauncher(server.BaseUrl());
    ASSERT_TRUE(TestSupport::WaitFor([&] { return !fs::exists(staging); }, 120s)) << "the stale folder stayed";
    // The two may reach the launcher in either order (different threads take them); whichever
    // comes second ends it, well before the bound.
    ASSERT_EQ(::kill(again->Pid(), SIGINT), 0);
    ASSERT_EQ(::kill(again->Pid(), SIGTERM), 0);
    const int status = again->Wait(20s);
    EXPECT_TRUE(status == 128 + SIGTERM || status == 128 + SIGINT) << status;
    EXPECT_FALSE(again->Signalled()) << "the signal's default action ended it";
    EXPECT_FALSE(InstanceHeld());
}

}  // namespace
