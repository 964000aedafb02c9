// The whole road of an update with the launcher's own executable, headless: it starts in an
// outdated installation, updates it from the stand-in server through the updater, and, as its
// own file was in the update, restarts itself; also with a temporary folder that cannot run
// programs.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "foundation/config/RegistrySettings.h"
#include "foundation/config/SettingKey.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/IsolatedSettings.h"
#include "tests/support/NoexecVolume.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TempDir.h"
#include "tests/support/WaitFor.h"
#include "tools/standin-server/StandinServer.h"

namespace {

namespace fs = std::filesystem;

using Vel::Test::BuildDir;

void MakeExecutable(const fs::path& path) {
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
}

// Before any thread starts: the noexec temporary folder of a test below stays in this process
// and the launcher it starts.
[[maybe_unused]] const bool kPrivateMounts = Vel::Test::EnterPrivateMountNamespace();

class UpdateEndToEnd : public ::testing::Test {
protected:
    // The site: an outdated file, a new file in a folder whose name has a space, the next
    // launcher, which only records how it was started, and the updater: the installed one, or
    // a new one (given here) that the update brings.
    void MakeSite(const std::string& newUpdater = "") {
        dir_.Write("site-client/data/a.bin", std::string(40000, 'n'));
        dir_.Write("site-client/new folder/b.bin", "brand new");
        dir_.Write("site-client/version.txt", "1.0.0.1");
        dir_.Write("site-client/Trailstarter", "#!/bin/sh\necho \"$@\" > '" + restartRecord_.string() + "'\n");
        MakeExecutable(dir_ / "site-client/Trailstarter");
        fs::create_directories(dir_ / "site-client/bin32");
        if (newUpdater.empty()) {
            fs::copy_file(BuildDir() + "/tools/updater/SolvendaUpdater", dir_ / "site-client/bin32/SolvendaUpdater");
        } else {
            dir_.Write("site-client/bin32/SolvendaUpdater", newUpdater);
            MakeExecutable(dir_ / "site-client/bin32/SolvendaUpdater");
        }
        Vel::Test::ChildProcess make(Vel::Test::ToolPath("make-site"),
                                     {"--client", (dir_ / "site-client").string(), "--out", (dir_ / "site").string()});
        ASSERT_EQ(make.Wait(), 0);
    }

    // The installation, one version behind, and the temporary folder.
    void MakeInstallation() {
        fs::create_directories(install_ / "bin32");
        fs::create_directories(dir_ / "tmp");
        fs::copy_file(BuildDir() + "/launcher/Trailstarter", install_ / "Trailstarter");
        fs::copy_file(BuildDir() + "/tools/updater/SolvendaUpdater", install_ / "bin32/SolvendaUpdater");
        dir_.Write("install/data/a.bin", std::string(40000, 'o'));
        dir_.Write("install/version.txt", "1.0.0.0");
    }

    // Runs the launcher in the installation against the site (env holds what the test adds to
    // its environment) and checks that it updated every file, removed the staging folder and
    // restarted itself.
    void UpdateAndCheck(Vel::Test::ScopedEnv& env) {
        Standin::ServerConfig config;
        config.root = (dir_ / "site").string();
        Standin::HttpServer server(config);
        server.Start();

        // A player who chose English before: no language dialog ("--quiet" skips the terms).
        const auto& language = Vel::Settings::Language;
        Vel::WriteSettingInt(language.section, language.name, 1, language.scope);

        env.Set("TMPDIR", (dir_ / "tmp").c_str());
        env.Set("QT_QPA_PLATFORM", "offscreen");
        // The browser engine's own library frees some objects through a base of another size;
        // in a sanitizer build of the launcher that report is about the engine, not about us.
        const char* asan = std::getenv("ASAN_OPTIONS");
        const std::string asanOptions = std::string(asan != nullptr ? asan : "") + ":new_delete_type_mismatch=0";
        env.Set("ASAN_OPTIONS", asanOptions.c_str());
        Vel::Test::ChildProcess launcher((install_ / "Trailstarter").string(),
                                         {"--quiet", "web.update.url=" + server.BaseUrl()}, install_.string());
        const pid_t pid = launcher.Pid();
        EXPECT_EQ(launcher.Wait(std::chrono::seconds(120)), 0);

        ASSERT_TRUE(TestSupport::WaitFor([&] { return !Vel::Test::ReadFile(restartRecord_).empty(); }));
        EXPECT_EQ(Vel::Test::ReadFile(restartRecord_),
                  "--quiet --wait-for-parent " + std::to_string(pid) + " web.update.url=" + server.BaseUrl() + "\n");
        for (const char* path :
             {"data/a.bin", "new folder/b.bin", "version.txt", "Trailstarter", "bin32/SolvendaUpdater"})
            EXPECT_TRUE(Vel::Test::ReadFile(install_ / path) == Vel::Test::ReadFile(dir_ / "site-client" / path))
                << path;
        for (const auto& entry : fs::directory_iterator(dir_ / "tmp"))  // the staging folder is gone
            EXPECT_EQ(entry.path().filename().string().find("SF_Update"), std::string::npos) << entry.path();
    }

    Vel::Test::TempDir dir_{"e2e"};
    const fs::path install_ = dir_ / "install";
    const fs::path restartRecord_ = dir_ / "restart.txt";
};

TEST_F(UpdateEndToEnd, TheLauncherUpdatesItsInstallationAndRestartsItself) {
    MakeSite();
    MakeInstallation();
    Vel::Test::ScopedEnv env;
    UpdateAndCheck(env);
}

// A temporary folder on a file system mounted noexec (a hardened /tmp), and an update that brings
// a new updater: the new updater, which records where it runs from and then does the updater's
// work, runs from a copy in the player's runtime folder, removed after.
TEST_F(UpdateEndToEnd, AnUpdateWithANewUpdaterAppliesWhenTheTemporaryFolderIsMountedNoexec) {
    const Vel::Test::NoexecVolume tmp(dir_ / "tmp");
    if (!tmp.Mounted()) GTEST_SKIP() << "no noexec tmpfs in a private mount namespace (needs root)";
    const fs::path run = dir_ / "run";  // stands for /run/user/<uid>; also holds the instance objects
    fs::create_directories(run);
    fs::permissions(run, fs::perms::owner_all);
    const fs::path ranFrom = dir_ / "ran-from";
    MakeSite("#!/bin/sh\necho \"$0\" >> '" + ranFrom.string() + "'\nexec '" + BuildDir() +
             "/tools/updater/SolvendaUpdater' \"$@\"\n");
    MakeInstallation();
    Vel::Test::ScopedEnv env;
    env.Set("TRAILSTARTER_TEST_RUNTIME_DIR", run.c_str());
    UpdateAndCheck(env);
    EXPECT_EQ(Vel::Test::ReadFile(ranFrom), (run / "SolvendaUpdater").string() + "\n");
    EXPECT_FALSE(fs::exists(run / "SolvendaUpdater"));
}

}  // namespace
