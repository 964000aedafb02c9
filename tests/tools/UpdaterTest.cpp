#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <sstream>

#include "ClientUpdate.h"
#include "ContentMove.h"
#include "UpdaterFiles.h"
#include "platform/FileDurability.h"
#include "platform/SettingsHive.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/MountedTmpfs.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TempDir.h"

namespace fs = std::filesystem;
using Vel::Test::ReadFile;

namespace {

std::string UpdaterPath() {
    const char* build = std::getenv("TRAILSTARTER_BUILD_DIR");
    return std::string(build != nullptr ? build : ".") + "/tools/updater/SolvendaUpdater";
}

class UpdaterTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : {"a.dll", "data/b.dll", "data/deep/c.dll"}) {
            dir_.Write(std::string("client/") + name, std::string("old ") + name);
            dir_.Write(std::string("staging/") + name, std::string("new ") + name);
        }
    }
    int Update(std::ostream& report) {
        return Updater::UpdateClient((dir_ / "staging").string(), (dir_ / "client").string(), report);
    }
    bool ClientIsOld() const {
        for (const char* name : {"a.dll", "data/b.dll", "data/deep/c.dll"})
            if (ReadFile(dir_ / "client" / name) != std::string("old ") + name) return false;
        return true;
    }

    Vel::Test::TempDir dir_;
};

// Every file and folder below root with its content ("/" for a folder).
std::map<std::string, std::string> Snapshot(const fs::path& root) {
    std::map<std::string, std::string> tree;
    for (const auto& e : fs::recursive_directory_iterator(root))
        tree[fs::relative(e.path(), root).string()] = e.is_directory() ? "/" : ReadFile(e.path());
    return tree;
}

// A staged link, or a client path through a link, refuses the whole update before anything is
// written, inside or outside the client folder.
TEST_F(UpdaterTest, LinksRefuseTheUpdateAndNothingIsWritten) {
    dir_.Write("outside/b.dll", "outside");
    struct Case {
        const char* name;
        std::function<void()> plant;
    };
    const std::vector<Case> cases = {
        {"staged link", [&] { fs::create_symlink(dir_ / "outside/b.dll", dir_ / "staging/data/link.dll"); }},
        {"client folder link",
         [&] {
             fs::rename(dir_ / "client/data", dir_ / "client/data.real");
             fs::create_directory_symlink(dir_ / "outside", dir_ / "client/data");
         }},
        {"client file link",
         [&] {
             fs::remove(dir_ / "client/a.dll");
             fs::create_symlink(dir_ / "outside/b.dll", dir_ / "client/a.dll");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dir_.Write("outside/b.dll", "outside");
        c.plant();
        std::ostringstream report;
        EXPECT_EQ(Update(report), Updater::kRefused) << report.str();
        EXPECT_EQ(ReadFile(dir_ / "outside/b.dll"), "outside");
        EXPECT_EQ(ReadFile(dir_ / "client/data/deep/c.dll").rfind("new", 0), std::string::npos);
        for (const auto& e : fs::recursive_directory_iterator(dir_ / "client"))
            EXPECT_EQ(e.path().filename().string().find(".updating"), std::string::npos) << e.path();
        // undo the plant for the next case
        fs::remove_all(dir_ / "staging/data/link.dll");
        if (fs::is_symlink(dir_ / "client/data")) {
            fs::remove(dir_ / "client/data");
            fs::rename(dir_ / "client/data.real", dir_ / "client/data");
        }
        if (fs::is_symlink(dir_ / "client/a.dll")) {
            fs::remove(dir_ / "client/a.dll");
            dir_.Write("client/a.dll", "old a.dll");
        }
    }
    EXPECT_TRUE(ClientIsOld());
}

// Killed between two renames, every client file is whole, old or new; the next run completes
// the update over the stale temporaries.
TEST_F(UpdaterTest, KilledMidwayEveryFileIsOldOrNew) {
    ::setenv("TRAILSTARTER_UPDATER_TEST_FAULT", "pause-after:1", 1);
    Vel::Test::ChildProcess updater(UpdaterPath(),
                                    {"--update-client", (dir_ / "staging").string(), (dir_ / "client").string()});
    ::unsetenv("TRAILSTARTER_UPDATER_TEST_FAULT");
    ASSERT_EQ(updater.ReadLine(), "paused");
    ::kill(updater.Pid(), SIGKILL);
    updater.Wait();

    int fresh = 0;
    for (const char* name : {"a.dll", "data/b.dll", "data/deep/c.dll"}) {
        const std::string text = ReadFile(dir_ / "client" / name);
        EXPECT_TRUE(text == std::string("old ") + name || text == std::string("new ") + name) << text;
        fresh += text.rfind("new", 0) == 0;
    }
    EXPECT_EQ(fresh, 1);

    std::ostringstream report;
    EXPECT_EQ(Update(report), Updater::kDone) << report.str();
    for (const char* name : {"a.dll", "data/b.dll", "data/deep/c.dll"})
        EXPECT_EQ(ReadFile(dir_ / "client" / name), std::string("new ") + name);
    for (const auto& e : fs::recursive_directory_iterator(dir_ / "client"))
        EXPECT_EQ(e.path().filename().string().find(".updating"), std::string::npos) << e.path();
}

// Whatever the folder walk's order, the launcher's executable is put in place after every
// other file and the root's version number last, so an updater stopped after any rename leaves
// the old version number. A "version.txt" below the root is an ordinary file.
TEST_F(UpdaterTest, VersionNumberIsCommittedLastAndTheLauncherJustBeforeIt) {
    std::vector<std::string> names = {"version.txt", "Trailstarter", "bin32/version.txt", "bin32/SolvendaUpdater"};
    for (int i = 0; i < 24; ++i) names.push_back((i % 2 ? "data/f" : "g") + std::to_string(i) + ".dat");
    for (const std::string& name : names) {
        dir_.Write("client/" + name, "old " + name);
        dir_.Write("staging/" + name, "new " + name);
    }
    const std::size_t total = names.size() + 3;  // with the fixture's three files
    const auto isNew = [&](const std::string& name) { return ReadFile(dir_ / "client" / name) == "new " + name; };
    std::vector<std::size_t> versionAt, launcherAt;
    const Updater::AppliedHook hook = [&](std::size_t applied) {
        if (isNew("version.txt") && versionAt.empty()) versionAt.push_back(applied);
        if (isNew("Trailstarter") && launcherAt.empty()) launcherAt.push_back(applied);
    };
    std::ostringstream report;
    ASSERT_EQ(Updater::UpdateClient((dir_ / "staging").string(), (dir_ / "client").string(), report, hook),
              Updater::kDone)
        << report.str();
    EXPECT_EQ(versionAt, std::vector<std::size_t>{total});
    EXPECT_EQ(launcherAt, std::vector<std::size_t>{total - 1});
    for (const std::string& name : names) EXPECT_TRUE(isNew(name)) << name;
}

// The temporaries a killed run left anywhere in the client folder are removed by the next run,
// also where this update has no file; the planet content and what a link points at are not
// the update's to touch.
TEST_F(UpdaterTest, TemporariesOfAKilledRunAreRemovedByTheNextOne) {
    for (const char* stale : {"client/data/.b.dll.updating", "client/bin64/.Solvenda.updating",
                              "client/other/deep/.x.dat.updating", "client/.version.txt.updating"})
        dir_.Write(stale, "half");
    for (const char* kept : {"client/public_users_data/dynamic_content/.p.pak.updating", "outside/.y.updating",
                             "client/data/.updating", "client/data/b.dll.updating"})
        dir_.Write(kept, "not ours");
    fs::create_directory_symlink(dir_ / "outside", dir_ / "client/linked");
    std::ostringstream report;
    ASSERT_EQ(Update(report), Updater::kDone) << report.str();
    for (const char* stale : {"client/data/.b.dll.updating", "client/bin64/.Solvenda.updating",
                              "client/other/deep/.x.dat.updating", "client/.version.txt.updating"})
        EXPECT_FALSE(fs::exists(dir_ / stale)) << stale;
    for (const char* kept : {"client/public_users_data/dynamic_content/.p.pak.updating", "outside/.y.updating",
                             "client/data/.updating", "client/data/b.dll.updating"})
        EXPECT_TRUE(fs::exists(dir_ / kept)) << kept;
    EXPECT_NE(report.str().find("removed 4 temporaries"), std::string::npos) << report.str();
}

// The staging folder is taken only when no user but the one who asked (and root) could have
// changed it: the folder, everything in it and every folder above it. Otherwise the updater
// refuses with an exit of its own, names what it refused on standard output, and the client
// stays as it was.
TEST_F(UpdaterTest, AStagingFolderAnotherUserCouldChangeIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "files of other users need root";
    constexpr uid_t kOther = 65534;
    struct Case {
        const char* name;
        std::function<void(const fs::path& parent, const fs::path& staging)> arrange;
        const char* asker;  // PKEXEC_UID, or nullptr
        bool refused;
    };
    const auto own = [](const fs::path& p, uid_t uid) { ASSERT_EQ(::lchown(p.c_str(), uid, uid), 0) << p; };
    const auto mode = [](const fs::path& p, mode_t m) { ASSERT_EQ(::chmod(p.c_str(), m), 0) << p; };
    const std::vector<Case> cases = {
        {"the player's own", [](const fs::path&, const fs::path&) {}, nullptr, false},
        {"in a shared folder with the sticky bit", [&](const fs::path& p, const fs::path&) { mode(p, 01777); }, nullptr,
         false},
        {"the folder of another user", [&](const fs::path&, const fs::path& s) { own(s, kOther); }, nullptr, true},
        {"a file of another user", [&](const fs::path&, const fs::path& s) { own(s / "data/b.dll", kOther); }, nullptr,
         true},
        {"a file all may write", [&](const fs::path&, const fs::path& s) { mode(s / "data/b.dll", 0666); }, nullptr,
         true},
        {"a folder its group may write", [&](const fs::path&, const fs::path& s) { mode(s / "data", 0775); }, nullptr,
         true},
        {"the folder all may write", [&](const fs::path&, const fs::path& s) { mode(s, 0777); }, nullptr, true},
        {"a parent of another user", [&](const fs::path& p, const fs::path&) { own(p, kOther); }, nullptr, true},
        {"a parent all may write without the sticky bit", [&](const fs::path& p, const fs::path&) { mode(p, 0777); },
         nullptr, true},
        {"another player asked through pkexec", [](const fs::path&, const fs::path&) {}, "65534", true},
        {"root asked through pkexec", [](const fs::path&, const fs::path&) {}, "0", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path parent = dir_ / "tmp";
        const fs::path staging = parent / "run";
        fs::remove_all(parent);
        for (const char* name : {"a.dll", "data/b.dll", "data/deep/c.dll"}) {
            dir_.Write(std::string("client/") + name, std::string("old ") + name);
            dir_.Write(std::string("tmp/run/") + name, std::string("new ") + name);
        }
        mode(parent, 0755);
        c.arrange(parent, staging);
        Vel::Test::ScopedEnv env;
        if (c.asker != nullptr) env.Set("PKEXEC_UID", c.asker);
        Vel::Test::ChildProcess updater(UpdaterPath(),
                                        {"--update-client", staging.string(), (dir_ / "client").string()});
        const std::string line = updater.ReadLine();
        const int code = updater.Wait();
        if (c.refused) {
            EXPECT_EQ(code, Updater::kUnsafeStaging);
            EXPECT_EQ(line.rfind(Updater::kUnsafeStagingLinePrefix, 0), 0u) << line;
            EXPECT_TRUE(ClientIsOld());
        } else {
            EXPECT_EQ(code, Updater::kDone) << line;
            EXPECT_FALSE(ClientIsOld());
        }
    }
}

TEST_F(UpdaterTest, ExitCodesNeverClashWithTheElevationCommand) {
    struct Case {
        const char* fault;
        std::vector<std::string> args;
        int expected;
    };
    const std::vector<Case> cases = {
        {"exit:3", {"--update-client", "x", "y"}, 3},
        {"exit:126", {"--update-client", "x", "y"}, Updater::kBadCommandLine},
        {"exit:127", {"--update-client", "x", "y"}, Updater::kBadCommandLine},
        {"", {"--update-client", "only-one"}, Updater::kBadCommandLine},
        {"", {"--update-client", "/nonexistent/staging", "/nonexistent/client"}, Updater::kNotApplied},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        ::setenv("TRAILSTARTER_UPDATER_TEST_FAULT", c.fault, 1);
        Vel::Test::ChildProcess updater(UpdaterPath(), c.args);
        ::unsetenv("TRAILSTARTER_UPDATER_TEST_FAULT");
        EXPECT_EQ(updater.Wait(), c.expected);
    }
}

// The installation's volume fills while the updater copies: the executable ends with its own
// exit code and one line on standard output that names the volume and the room the copy needs,
// and the client is as it was.
TEST_F(UpdaterTest, AFullVolumeIsAnExitOfItsOwnAndTheClientStaysAsItWas) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
    const Vel::Test::MountedTmpfs volume(dir_ / "volume", 2u << 20);
    if (!volume.Mounted()) GTEST_SKIP() << "tmpfs cannot be mounted here";
    const fs::path client = fs::canonical(dir_ / "volume") / "client";
    fs::copy(dir_ / "client", client, fs::copy_options::recursive);
    dir_.Write("staging/data/planet.pak", std::string(3 << 20, 'p'));
    dir_.Write("staging/new folder/x.cfg", "x");
    std::uint64_t total = 0;
    for (const auto& e : fs::recursive_directory_iterator(dir_ / "staging"))
        if (e.is_regular_file()) total += e.file_size();
    const auto before = Snapshot(client);

    Vel::Test::ChildProcess updater(UpdaterPath(), {"--update-client", (dir_ / "staging").string(), client.string()});
    EXPECT_EQ(updater.ReadLine(),
              "full-disk " + std::to_string(total) + " " + fs::canonical(dir_ / "volume").string() + "/");
    EXPECT_EQ(updater.Wait(), Updater::kDiskFull);
    EXPECT_EQ(Snapshot(client), before);
}

// The content folder moves below its new parent (made beforehand, by the launcher) and the
// machine hive given on the command line records that parent.
TEST_F(UpdaterTest, MoveContentMovesTheFolderAndRecordsItsParent) {
    dir_.Write("old/public_users_data/dynamic_content/a.pak", "pak");
    fs::create_directories(dir_ / "games");
    const std::string hive = (dir_ / "machine.reg").string();
    const std::string key = "SOFTWARE\\Corvane\\Solvenda Frontier";
    Vel::Test::ChildProcess updater(
        UpdaterPath(), {"--machine-hive", hive, "--move-content", key, "PublicUsersDataParentFolder",
                        (dir_ / "old/public_users_data").string(), (dir_ / "games/public_users_data").string()});
    ASSERT_EQ(updater.Wait(), Updater::kDone);
    EXPECT_EQ(ReadFile(dir_ / "games/public_users_data/dynamic_content/a.pak"), "pak");
    EXPECT_FALSE(fs::exists(dir_ / "old/public_users_data"));
    const auto value = Vel::Platform::SettingsHive(hive, false).GetValue(key, "PublicUsersDataParentFolder");
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(value->data, (dir_ / "games").string() + '\0');

    // A target inside the source, one that exists, or one whose parent folder is missing (an
    // elevated updater would make it root's) is refused and changes nothing.
    dir_.Write("src/x", "x");
    for (const fs::path& to : {dir_ / "src/inner", dir_ / "games", dir_ / "missing/deep/src"}) {
        SCOPED_TRACE(to);
        std::ostringstream report;
        EXPECT_EQ(Updater::MoveContent(key, "V", (dir_ / "src").string(), to.string(), hive, report),
                  Updater::kMoveFailed);
        EXPECT_NE(report.str().find("error: "), std::string::npos) << report.str();
    }
    EXPECT_EQ(ReadFile(dir_ / "src/x"), "x");
    EXPECT_FALSE(fs::exists(dir_ / "missing"));
    EXPECT_FALSE(Vel::Platform::SettingsHive(hive, false).GetValue(key, "V").has_value());
}

// No content downloaded yet: the move makes the new folder (or takes an empty one made for it)
// and records it. A link or a file where the content folder should be, or a target that holds
// something, is refused with nothing made or recorded; a record that fails takes back the
// folders it made.
TEST_F(UpdaterTest, AMissingContentFolderIsAMoveOfNothing) {
    const std::string hive = (dir_ / "machine.reg").string();
    const std::string key = "SOFTWARE\\Corvane\\Solvenda Frontier";
    const auto recorded = [&](const std::string& name) {
        const auto value = Vel::Platform::SettingsHive(hive, false).GetValue(key, name);
        return value ? value->data : std::string("<none>");
    };
    std::ostringstream report;
    EXPECT_EQ(Updater::MoveContent(key, "New", (dir_ / "none/public_users_data").string(),
                                   (dir_ / "games/deep/public_users_data").string(), hive, report),
              Updater::kDone)
        << report.str();
    EXPECT_TRUE(fs::is_directory(dir_ / "games/deep/public_users_data"));
    EXPECT_TRUE(fs::is_empty(dir_ / "games/deep/public_users_data"));
    EXPECT_EQ(recorded("New"), (dir_ / "games/deep").string() + '\0');
    EXPECT_FALSE(fs::exists(dir_ / "none"));

    fs::create_directories(dir_ / "made/public_users_data");
    EXPECT_EQ(Updater::MoveContent(key, "Made", (dir_ / "none/public_users_data").string(),
                                   (dir_ / "made/public_users_data").string(), hive, report),
              Updater::kDone)
        << report.str();
    EXPECT_EQ(recorded("Made"), (dir_ / "made").string() + '\0');

    dir_.Write("real/public_users_data/a.pak", "pak");
    fs::create_directory_symlink(dir_ / "real/public_users_data", dir_ / "linked");
    fs::create_symlink(dir_ / "nowhere", dir_ / "dangling");
    dir_.Write("file.txt", "file");
    dir_.Write("full/public_users_data/z", "z");
    struct Case {
        const char* what;
        fs::path from;
        fs::path to;
    };
    const Case refused[] = {
        {"a link to a folder", dir_ / "linked", dir_ / "t1/public_users_data"},
        {"a dangling link", dir_ / "dangling", dir_ / "t2/public_users_data"},
        {"a file", dir_ / "file.txt", dir_ / "t3/public_users_data"},
        {"a target that holds something", dir_ / "none/public_users_data", dir_ / "full/public_users_data"},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Updater::MoveContent(key, "Refused", c.from.string(), c.to.string(), hive, report),
                  Updater::kMoveFailed);
        EXPECT_EQ(recorded("Refused"), "<none>");
        if (c.to.parent_path().filename() != "full") {
            EXPECT_FALSE(fs::exists(c.to.parent_path()));
        }
    }
    EXPECT_EQ(ReadFile(dir_ / "real/public_users_data/a.pak"), "pak");
    EXPECT_TRUE(fs::is_symlink(dir_ / "linked"));
    EXPECT_EQ(ReadFile(dir_ / "full/public_users_data/z"), "z");

    // A hive below a file cannot be written.
    EXPECT_EQ(Updater::MoveContent(key, "New", (dir_ / "none/public_users_data").string(),
                                   (dir_ / "undo/deep/public_users_data").string(),
                                   (dir_ / "file.txt/machine.reg").string(), report),
              Updater::kMoveFailed);
    EXPECT_FALSE(fs::exists(dir_ / "undo"));
}

// Refuses to rename the content folder as a move to another volume does, so that it is copied.
class OtherVolume : public Vel::Platform::FileDurability {
public:
    int Rename(const char* from, const char* to) override {
        if (fs::path(from).filename() == "public_users_data") {
            errno = EXDEV;
            return -1;
        }
        return FileDurability::Rename(from, to);
    }
};

// The updater elevated for a move to another volume runs as root: the copied tree still belongs
// to the player who owned the folder, every folder and file with its own mode, and the machine
// hive it rewrites stays the player's, with its mode and a lock the player can open.
TEST_F(UpdaterTest, AnElevatedCopyLeavesTheContentAndTheHiveTheirOwner) {
    if (::geteuid() != 0) GTEST_SKIP() << "owning files as another user needs root";
    constexpr uid_t kUid = 12345;
    constexpr gid_t kGid = 12346;
    const std::vector<std::pair<std::string, mode_t>> tree = {
        {"", 0750},
        {"dynamic_content", 0775},
        {"dynamic_content/terra_alpha_01.pak", 0664},
        {"dynamic_content/maps", 0700},
        {"dynamic_content/maps/deep.pak", 0600},
        {"readme.txt", 0444},
    };
    const fs::path from = dir_ / "old/public_users_data";
    dir_.Write("old/public_users_data/dynamic_content/terra_alpha_01.pak", "terra");
    dir_.Write("old/public_users_data/dynamic_content/maps/deep.pak", "deep");
    dir_.Write("old/public_users_data/readme.txt", "readme");
    for (const auto& [name, mode] : tree) {
        ASSERT_EQ(::chown((from / name).c_str(), kUid, kGid), 0) << name;
        ASSERT_EQ(::chmod((from / name).c_str(), mode), 0) << name;
    }
    const std::string hive = dir_.Write("machine.reg", "").string();
    const std::string key = "SOFTWARE\\Corvane\\Solvenda Frontier";
    ASSERT_EQ(::chown(hive.c_str(), kUid, kGid), 0);
    ASSERT_EQ(::chmod(hive.c_str(), 0600), 0);
    fs::create_directories(dir_ / "games");

    OtherVolume otherVolume;
    std::ostringstream report;
    {
        Vel::Platform::ScopedFileDurability copying(otherVolume);
        ASSERT_EQ(Updater::MoveContent(key, "PublicUsersDataParentFolder", from.string(),
                                       (dir_ / "games/public_users_data").string(), hive, report),
                  Updater::kDone)
            << report.str();
    }
    EXPECT_NE(report.str().find("copied"), std::string::npos) << report.str();
    EXPECT_FALSE(fs::exists(from));
    EXPECT_EQ(ReadFile(dir_ / "games/public_users_data/dynamic_content/maps/deep.pak"), "deep");
    std::size_t seen = 0;
    for (const auto& [name, mode] : tree) {
        SCOPED_TRACE(name);
        struct stat st {};
        ASSERT_EQ(::lstat((dir_ / "games/public_users_data" / name).c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, kUid);
        EXPECT_EQ(st.st_gid, kGid);
        EXPECT_EQ(st.st_mode & 07777, mode);
        ++seen;
    }
    for ([[maybe_unused]] const auto& e : fs::recursive_directory_iterator(dir_ / "games/public_users_data")) --seen;
    EXPECT_EQ(seen, 1u);  // nothing but the tree (and its root) was made

    for (const std::string& file : {hive, hive + ".lock"}) {
        SCOPED_TRACE(file);
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, kUid);
        EXPECT_EQ(st.st_gid, kGid);
        if (file == hive) {
            EXPECT_EQ(st.st_mode & 07777, 0600u);
        }
    }
    const auto value = Vel::Platform::SettingsHive(hive, false).GetValue(key, "PublicUsersDataParentFolder");
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(value->data, fs::weakly_canonical(dir_ / "games").string() + '\0');
}

// A disk that keeps no Unix modes or owners (exFAT, vfat, NTFS) below `root`: a chmod or chown
// of anything there fails with the given error (0: it works), as their drivers refuse the
// setgid bit, a mode they cannot hold or another owner.
class NoUnixModes : public OtherVolume {
public:
    NoUnixModes(fs::path root, int chmodError, int chownError)
        : root_(std::move(root)), chmodError_(chmodError), chownError_(chownError) {}
    int Chmod(int fd, mode_t mode) override {
        if (chmodError_ != 0 && Below(fd)) return Fail(chmodError_);
        return FileDurability::Chmod(fd, mode);
    }
    int Chown(int fd, uid_t uid, gid_t gid) override {
        if (chownError_ != 0 && Below(fd)) return Fail(chownError_);
        return FileDurability::Chown(fd, uid, gid);
    }
    int refused = 0;

private:
    bool Below(int fd) const {
        std::error_code error;
        const std::string path = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), error).string();
        return path.rfind(root_.string() + "/", 0) == 0;
    }
    int Fail(int error) {
        ++refused;
        errno = error;
        return -1;
    }
    fs::path root_;
    int chmodError_;
    int chownError_;
};

// The shared content folder (setgid 2775 folders, 0664 files) copied onto a disk that keeps no
// modes or owners: the move goes on without them, every byte copied and checked, the old folder
// gone and the new parent recorded, with one note for the whole move. Any other failure to set
// them fails the move and leaves the content where it was, with nothing at the target.
TEST_F(UpdaterTest, ACopyOntoADiskWithoutUnixModesGoesOnWithoutThem) {
    const bool root = ::geteuid() == 0;
    const std::vector<std::pair<std::string, std::string>> files = {
        {"dynamic_content/terra_alpha_01.pak", "terra"},
        {"dynamic_content/maps/deep.pak", "deep"},
        {"participant_content/Map Tiles/A.dds", "tile"},
        {"readme.txt", "readme"},
    };
    const std::string key = "SOFTWARE\\Corvane\\Solvenda Frontier";
    struct Case {
        const char* what;
        int chmodError;
        int chownError;
        bool asRoot;  // the chown is tried only for another owner: as root
        int code;
        const char* note;
    };
    const Case cases[] = {
        {"as the player: no setgid bit, no mode 0664", EPERM, 0, false, Updater::kDone, "modes"},
        {"elevated: no other owner either", EPERM, EPERM, true, Updater::kDone, "modes and owner"},
        {"modes not supported", EOPNOTSUPP, 0, false, Updater::kDone, "modes"},
        {"owners not supported", 0, EOPNOTSUPP, true, Updater::kDone, "owner"},
        {"a chmod that fails otherwise", EIO, 0, false, Updater::kMoveFailed, nullptr},
        {"a chown that fails otherwise", 0, EIO, true, Updater::kMoveFailed, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.asRoot && !root) continue;
        Vel::Test::TempDir dir("no-unix-modes");
        const fs::path from = dir / "shared/public_users_data";
        for (const auto& [name, content] : files) dir.Write("shared/public_users_data/" + name, content);
        for (const auto& e : fs::recursive_directory_iterator(dir / "shared")) {
            ASSERT_EQ(::chmod(e.path().c_str(), e.is_directory() ? 02775 : 0664), 0);
            if (root) {
                ASSERT_EQ(::chown(e.path().c_str(), 12345, 12346), 0);
            }
        }
        fs::create_directories(dir / "exfat");
        const fs::path to = fs::canonical(dir / "exfat") / "public_users_data";
        const std::string hive = (dir / "machine.reg").string();

        NoUnixModes disk(to.parent_path(), c.chmodError, c.chownError);
        std::ostringstream report;
        int code;
        {
            Vel::Platform::ScopedFileDurability exfat(disk);
            code = Updater::MoveContent(key, "Parent", from.string(), to.string(), hive, report);
        }
        EXPECT_EQ(code, c.code) << report.str();
        EXPECT_GT(disk.refused, 0) << "the copy's modes and owners go through the seam";
        const std::string text = report.str();
        const auto recorded = Vel::Platform::SettingsHive(hive, false).GetValue(key, "Parent");
        if (c.code == Updater::kDone) {
            for (const auto& [name, content] : files) EXPECT_EQ(ReadFile(to / name), content) << name;
            EXPECT_FALSE(fs::exists(from));
            ASSERT_TRUE(recorded.has_value());
            EXPECT_EQ(recorded->data, to.parent_path().string() + '\0');
            const std::string note = "note: the file system of " + to.string() + " does not hold the content's Unix " +
                                     c.note + ": copied without them\n";
            EXPECT_NE(text.find(note), std::string::npos) << text;
            EXPECT_EQ(text.find("note:"), text.rfind("note:")) << "one note a move, not one a file:\n" << text;
        } else {
            for (const auto& [name, content] : files) EXPECT_EQ(ReadFile(from / name), content) << name;
            EXPECT_TRUE(fs::is_empty(to.parent_path())) << "a copy is left behind";
            EXPECT_FALSE(recorded.has_value());
            EXPECT_NE(text.find("error: "), std::string::npos) << text;
        }
    }
}

// The folder walk takes "." and ".." nowhere in a path, with or without making folders, even
// where they would lead back inside: nothing is opened and nothing is made, in or outside.
TEST_F(UpdaterTest, TheFolderWalkRefusesDotElementsAnywhere) {
    const Updater::Fd client(::open((dir_ / "client").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(client);
    const std::vector<std::vector<std::string>> paths = {
        {".."},          {"..", "made"}, {"data", "..", "made"}, {"data", "deep", "..", "..", "made"},
        {"data", "..."}, {"."},          {"data", ".", "made"},
    };
    for (const auto& elements : paths) {
        std::string shown;
        for (const std::string& e : elements) shown += "/" + e;
        SCOPED_TRACE(shown);
        for (const bool create : {false, true}) {
            errno = 0;
            const Updater::Fd folder = Updater::OpenFolderBelow(client.Get(), elements, create);
            if (elements.back() == "...") {
                // Three dots are a name like any other.
                EXPECT_EQ(static_cast<bool>(folder), create);
                continue;
            }
            EXPECT_FALSE(folder);
            EXPECT_EQ(errno, EINVAL);
        }
        EXPECT_FALSE(fs::exists(dir_ / "made"));
        EXPECT_FALSE(fs::exists(dir_ / "client/made"));
        EXPECT_FALSE(fs::exists(dir_ / "client/data/made"));
    }
    EXPECT_TRUE(Updater::OpenFolderBelow(client.Get(), {"data", "deep"}, false));
}

}  // namespace
