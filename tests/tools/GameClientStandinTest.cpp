#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>

#include "platform/InstanceObject.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TempDir.h"

namespace fs = std::filesystem;

namespace {

// A test installation with the stand-in as bin64/Solvenda and bin32/Solvenda.
class GameClientStandinTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* bin : {"bin64", "bin32"}) {
            fs::create_directories(dir_ / bin);
            // The Solvenda binary is taken from the folder of the solvenda-client tool, and the
            // same binary goes into both bin64 and bin32.
            fs::copy_file(fs::path(Vel::Test::ToolPath("solvenda-client")).parent_path() / "Solvenda",
                          dir_ / bin / "Solvenda");
        }
        ::setenv("TRAILSTARTER_TEST_RUNTIME_DIR", dir_.Path().c_str(), 1);
        ::setenv("SOLVENDA_STANDIN_LOCK", "Solvenda_test", 1);
        for (const char* v :
             {"SOLVENDA_STANDIN_RECORD", "SOLVENDA_STANDIN_HOLD_MS", "SOLVENDA_STANDIN_CRASH", "SOLVENDA_STANDIN_EXIT"})
            ::unsetenv(v);
    }

    // Whether someone holds the instance object.
    static bool LockHeld() { return Vel::Platform::InstanceObject::Exists("Solvenda_test"); }

    // The installation root; the test builds every path under it with operator/.
    Vel::Test::TempDir dir_;
};

}  // namespace

TEST_F(GameClientStandinTest, RecordsItsCommandLineAndExitsWithTheGivenCode) {
    ::setenv("SOLVENDA_STANDIN_EXIT", "300", 1);  // statuses are 8 bits
    ::setenv("SOLVENDA_STANDIN_CRASH", "1", 1);
    Vel::Test::ChildProcess client((dir_ / "bin32/Solvenda").string(), {"--run", "-quiet", "-windowmode"},
                                   dir_.Path().string());
    // An exit status keeps only its low 8 bits, so 300 comes back as 300 & 0xFF = 44.
    EXPECT_EQ(client.Wait(), 300 & 0xFF);
    const std::string record = Vel::Test::ReadFile(dir_ / "bin32/solvenda-run.txt");
    // The folder is canonicalized because the client records its resolved working folder, and the
    // temp path may pass through a symlink.
    EXPECT_NE(record.find("cwd=" + fs::canonical(dir_.Path()).string() + "\n"), std::string::npos) << record;
    EXPECT_NE(record.find("arg=--run\narg=-quiet\narg=-windowmode\n"), std::string::npos) << record;
    // The crash files are named after the child's pid, for example out/crashes/solvenda_1234.dmp
    // and .log.
    const std::string stem = "out/crashes/solvenda_" + std::to_string(client.Pid());
    EXPECT_TRUE(fs::exists(dir_ / (stem + ".dmp")));
    EXPECT_TRUE(fs::exists(dir_ / (stem + ".log")));
    EXPECT_FALSE(LockHeld());
}

TEST_F(GameClientStandinTest, HoldsTheInstanceObjectWhileItRuns) {
    ::setenv("SOLVENDA_STANDIN_HOLD_MS", "-1", 1);
    ::setenv("SOLVENDA_STANDIN_RECORD", (dir_ / "record.txt").c_str(), 1);
    {
        Vel::Test::ChildProcess client((dir_ / "bin64/Solvenda").string(), {"--run"}, dir_.Path().string());
        // The line is read before the check so that the object is known to be taken before
        // LockHeld is asked.
        ASSERT_EQ(client.ReadLine(), "holding Solvenda_test");
        EXPECT_TRUE(LockHeld());
        // A second client finds the object taken.
        Vel::Test::ChildProcess second((dir_ / "bin32/Solvenda").string(), {"--run"}, dir_.Path().string());
        EXPECT_EQ(second.Wait(), 3);
        client.Terminate();
        EXPECT_EQ(client.Wait(), 128 + SIGTERM);
    }
    EXPECT_FALSE(LockHeld());
    EXPECT_NE(Vel::Test::ReadFile(dir_ / "record.txt").find("arg=--run"), std::string::npos);
}

// Without the user's runtime folder and with the shared temp folder refused (ours, but open to
// all), the client and the launcher's monitor both fall back to the same folder of the player's
// own; the session's variables play no part.
TEST_F(GameClientStandinTest, TheClientAndTheLauncherAgreeOnTheFallbackFolder) {
    Vel::Test::ScopedEnv env;
    env.Set("TRAILSTARTER_TEST_RUNTIME_DIR", (dir_ / "no-user-runtime").c_str());
    env.Set("TRAILSTARTER_TEST_FALLBACK_ROOT", dir_.Path().c_str());
    env.Set("XDG_RUNTIME_DIR", dir_.Path().c_str());
    env.Set("TMPDIR", (dir_ / "bin64").c_str());
    // The shared folder is named after the effective uid, and granting it every permission makes
    // it open to all users, so the client has to refuse it.
    const fs::path shared = dir_ / "tmp" / ("trailstarter-" + std::to_string(::geteuid()));
    fs::create_directories(shared);
    fs::permissions(shared, fs::perms::all);
    ::setenv("SOLVENDA_STANDIN_HOLD_MS", "-1", 1);
    {
        Vel::Test::ChildProcess client((dir_ / "bin64/Solvenda").string(), {"--run"}, dir_.Path().string());
        ASSERT_EQ(client.ReadLine(), "holding Solvenda_test");
        EXPECT_TRUE(LockHeld());
        // The fallback reuses the shared folder's name under home/.cache, and the lock file is
        // named after the object.
        EXPECT_TRUE(fs::exists(dir_ / "home/.cache" / shared.filename() / "Solvenda_test.lock"));
        EXPECT_TRUE(fs::is_empty(shared));
        client.Terminate();
        EXPECT_EQ(client.Wait(), 128 + SIGTERM);
    }
    EXPECT_FALSE(LockHeld());
}
