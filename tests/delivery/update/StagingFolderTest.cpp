// The staging folders that nobody holds go, at every start and before each update; the held
// ones, other users' and anything reached through a link stay.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "delivery/update/StagingFolder.h"
#include "tests/support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using namespace Vel::UpdateManager;

// Each test makes its folders inside "tmp" of a fresh temporary directory, the place the removal
// scans.
class StagingFolderTest : public ::testing::Test {
protected:
    // A staging folder with a package inside; lock: "" none, else the lock file's content.
    fs::path Make(const std::string& name, const char* lock) {
        const fs::path root = tmp_ / name;
        fs::create_directories(root / "download/client_files");
        std::ofstream(root / "download/client_files/a.zip") << "package";
        // A null lock makes no lock file, and "" makes an empty one.
        if (lock != nullptr) std::ofstream(root / kStagingLockName) << lock;
        return root;
    }
    // Moves the modification time back one hour, so that an empty lock file reads as old rather
    // than just created.
    static void Age(const fs::path& path) {
        fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(1));
    }
    // Forks a child that exits at once and reaps it, which yields the pid of a process that no
    // longer runs.
    static pid_t EndedProcess() {
        const pid_t pid = ::fork();
        if (pid == 0) ::_exit(0);
        int status = 0;
        ::waitpid(pid, &status, 0);
        return pid;
    }

    Vel::Test::TempDir dir_{"staging"};
    fs::path tmp_ = dir_ / "tmp";
};

TEST_F(StagingFolderTest, OnlyFoldersOfOursThatNobodyHoldsGo) {
    // Its lock file has content but no lock is held on it, so the folder goes.
    const fs::path unheld = Make("0123-4567-89ab-cdef-SF_Update", "4242\n");
    const fs::path held = Make("1111-2222-3333-4444-SF_Update", "4242\n");
    // The empty lock file is fresh, so the folder is kept as one still taking its lock.
    const fs::path takingItsLock = Make("2222-3333-4444-5555-SF_Update", "");
    const fs::path oldEmptyLock = Make("3333-4444-5555-6666-SF_Update", "");
    Age(oldEmptyLock / kStagingLockName);
    const fs::path updaterRuns = Make("4444-5555-6666-7777-SF_Update", "4242\n");
    // This path ends in "/" and the next record's path does not, so both forms must name the same
    // folder.
    RecordStagingProcess(updaterRuns.string() + "/", ::getpid());  // this process stands in for it
    const fs::path updaterEnded = Make("5555-6666-7777-8888-SF_Update", "4242\n");
    RecordStagingProcess(updaterEnded.string(), EndedProcess());
    const fs::path idReused = Make("6666-7777-8888-9999-SF_Update", "4242\n");
    // The pid matches this process but the recorded start time does not, so the record counts as
    // stale and the folder goes.
    std::ofstream(idReused / kStagingProcessName) << ::getpid() << " 1\n";  // another start time
    // A regular file with a staging name is not a folder and stays.
    dir_.Write("tmp/7777-8888-9999-aaaa-SF_Update", "a file, not a folder");
    // The name lacks the staging pattern, so the folder stays even though no lock is held.
    const fs::path other = Make("not-a-staging-folder", "4242\n");

    const int fd = ::open((held / kStagingLockName).c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // A non-blocking exclusive flock is held over the whole removal, then released by the close.
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    RemoveStaleStagingFolders(tmp_.string() + "/");
    ::close(fd);

    EXPECT_FALSE(fs::exists(unheld));
    EXPECT_TRUE(fs::exists(held / "download/client_files/a.zip"));
    EXPECT_TRUE(fs::exists(takingItsLock / "download/client_files/a.zip"));
    EXPECT_FALSE(fs::exists(oldEmptyLock));
    EXPECT_TRUE(fs::exists(updaterRuns / "download/client_files/a.zip"));
    EXPECT_FALSE(fs::exists(updaterEnded));
    EXPECT_FALSE(fs::exists(idReused));
    EXPECT_TRUE(fs::is_regular_file(tmp_ / "7777-8888-9999-aaaa-SF_Update"));
    EXPECT_TRUE(fs::exists(other / "download/client_files/a.zip"));
}

TEST_F(StagingFolderTest, LinksAreRemovedOrLeftButNeverFollowed) {
    const fs::path outside = dir_ / "outside";
    dir_.Write("outside/keep/precious.txt", "mine");
    dir_.Write("outside/file.txt", "mine too");
    // A stale folder holding links to a folder and a file outside it.
    const fs::path stale = Make("0123-4567-89ab-cdef-SF_Update", "4242\n");
    fs::create_directory_symlink(outside / "keep", stale / "download/linked-folder");
    fs::create_symlink(outside / "file.txt", stale / "download/linked-file");
    // A link named like a staging folder, pointing at a folder of ours nobody holds.
    const fs::path target = Make("target", "4242\n");
    // A top-level link that carries a staging name and points at a folder that no lock holds.
    fs::create_directory_symlink(target, tmp_ / "1111-2222-3333-4444-SF_Update");

    RemoveStaleStagingFolders(tmp_.string());

    // symlink_status also sees a dangling link, so this proves the folder itself is gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(stale)));
    // The files outside are intact, so the links inside were removed without being followed.
    EXPECT_EQ(Vel::Test::ReadFile(outside / "keep/precious.txt"), "mine");
    EXPECT_EQ(Vel::Test::ReadFile(outside / "file.txt"), "mine too");
    EXPECT_TRUE(fs::is_symlink(tmp_ / "1111-2222-3333-4444-SF_Update"));
    // The link is left in place, and its target is not removed through it.
    EXPECT_TRUE(fs::exists(target / "download/client_files/a.zip"));
}

TEST_F(StagingFolderTest, AnotherUsersFolderIsNeverTouched) {
    // Only root can give files to another uid, so without root the test is skipped.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
    const fs::path theirs = Make("0123-4567-89ab-cdef-SF_Update", "4242\n");
    for (const auto& e : fs::recursive_directory_iterator(theirs))
        ASSERT_EQ(::lchown(e.path().c_str(), 65534, 65534), 0);
    ASSERT_EQ(::lchown(theirs.c_str(), 65534, 65534), 0);
    RemoveStaleStagingFolders(tmp_.string());
    EXPECT_TRUE(fs::exists(theirs / "download/client_files/a.zip"));
}

TEST_F(StagingFolderTest, AFinishedRunsFolderGoesUnlessItsUpdaterStillRuns) {
    const fs::path running = Make("0123-4567-89ab-cdef-SF_Update", "4242\n");
    RecordStagingProcess(running.string(), ::getpid());
    // A live recorded process makes the removal return false and keeps the folder.
    EXPECT_FALSE(RemoveStagingFolder(running.string() + "/"));
    EXPECT_TRUE(fs::exists(running / "download/client_files/a.zip"));

    const fs::path ended = Make("1111-2222-3333-4444-SF_Update", "4242\n");
    RecordStagingProcess(ended.string(), EndedProcess());
    EXPECT_TRUE(RemoveStagingFolder(ended.string() + "/"));
    EXPECT_FALSE(fs::exists(ended));

    const fs::path plain = Make("2222-3333-4444-5555-SF_Update", "4242\n");
    // A folder with no process record is removed.
    EXPECT_TRUE(RemoveStagingFolder(plain.string()));
    EXPECT_FALSE(fs::exists(plain));
    // A folder that is already missing still counts as removed.
    EXPECT_TRUE(RemoveStagingFolder(plain.string()));  // already gone
}

}  // namespace
