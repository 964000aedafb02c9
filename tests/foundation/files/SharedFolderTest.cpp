#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "foundation/core/Exception.h"
#include "foundation/files/Paths.h"
#include "foundation/files/SharedFolder.h"
#include "tests/support/CurrentDirGuard.h"
#include "tests/support/PlantedLinks.h"
#include "tests/support/TempDir.h"

using Vel::Test::ScopedSharedFolder;
using Vel::Test::Snapshot;
using Vel::Test::TempDir;

namespace fs = std::filesystem;

namespace {

// The administrator's chosen folder is a link to a disk (trusted as it is); the shared folder
// below it holds dynamic_content/terra/; victim/ is another player's folder of files.
struct SharedTree {
    TempDir dir{"shared-folder"};
    std::string shared;
    fs::path victim;

    SharedTree() {
        dir.Write("disk/public_users_data/dynamic_content/terra/ours.pak", "ours");
        dir.Write("victim/a.txt", "a");
        dir.Write("victim/terra/a.txt", "terra a");
        dir.Write("victim/terra/sub/b.txt", "b");
        dir.Write("victim/sub/b.txt", "b");
        Vel::Test::PlantForeignLink(dir / "disk", dir / "chosen");
        shared = (dir / "chosen").string() + "/public_users_data/";
        victim = dir / "victim";
    }
    std::string Real(const std::string& below) const { return (dir / "disk/public_users_data" / below).string(); }
};

bool RefusedAsLink(int error) { return error == ELOOP || error == ENOTDIR; }

std::string Octal(mode_t mode) {
    char text[16];
    std::snprintf(text, sizeof text, "0%03o", static_cast<unsigned>(mode));
    return text;
}

}  // namespace

// A link (or a file) planted in place of any folder below the shared folder fails every
// operation with the system's reason; nothing is made, opened, changed or removed in what it
// points at. The chosen folder above, itself a link, is used as it is.
TEST(SharedFolder, NoFolderBelowTheSharedFolderIsReachedThroughALink) {
    SharedTree tree;
    const ScopedSharedFolder published(tree.shared);
    const std::string deep = tree.shared + "dynamic_content/terra/";

    struct Operation {
        const char* name;
        std::function<int()> run;  // the errno it failed with, 0 when it did its work
    };
    const auto failure = [](bool ok) { return ok ? 0 : errno; };
    const Operation operations[] = {
        {"make a new file",
         [&] {
             const FileFolder folder = FileFolder::Holding(deep + "new.pak", true);
             const int fd = folder.Open(folder.Name(), O_RDWR | O_CREAT, 0666);
             if (fd >= 0) ::close(fd);
             return failure(fd >= 0);
         }},
        {"write an existing name",
         [&] {
             const FileFolder folder = FileFolder::Holding(deep + "a.txt");
             const int fd = folder.Open(folder.Name(), O_WRONLY | O_TRUNC);
             if (fd >= 0) ::close(fd);
             return failure(fd >= 0);
         }},
        {"make folders", [&] { return failure(FileFolder::Of(deep + "made/", true).IsOpen()); }},
        {"unlink in the folder",
         [&] {
             const FileFolder folder = FileFolder::Holding(deep + "a.txt");
             return failure(folder.Unlink(folder.Name()) == 0);
         }},
        {"delete a file", [&] { return failure(TryDeleteFile(deep + "a.txt")); }},
        {"remove a folder", [&] { return failure(TryRemovePath(deep + "sub/", true)); }},
    };
    struct Planted {
        const char* level;
        bool link;  // else a file
    } planted[] = {{"dynamic_content", true}, {"dynamic_content/terra", true}, {"dynamic_content/terra", false}};

    const auto victimBefore = Snapshot(tree.victim);
    for (const Planted& p : planted) {
        const fs::path level = tree.Real(p.level);
        const fs::path target = std::string(p.level) == "dynamic_content" ? tree.victim : tree.victim / "terra";
        if (p.link) {
            Vel::Test::SwapForLink(level, target);
        } else {
            fs::rename(level, fs::path(level) += ".real");
            tree.dir.Write(fs::relative(level, tree.dir.Path()).string(), "a file where a folder belongs");
        }
        for (const Operation& op : operations) {
            SCOPED_TRACE(std::string(p.level) + (p.link ? " is a link: " : " is a file: ") + op.name);
            const int error = op.run();
            EXPECT_TRUE(RefusedAsLink(error)) << "errno " << error;
        }
        EXPECT_EQ(Snapshot(tree.victim), victimBefore);
        if (!p.link) fs::remove(level);
        Vel::Test::SwapBack(level);
    }

    // Without a planted link all of it works, below the linked chosen folder.
    tree.dir.Write("disk/public_users_data/dynamic_content/terra/a.txt", "ours");
    tree.dir.Write("disk/public_users_data/dynamic_content/terra/sub/b.txt", "ours");
    for (const Operation& op : operations) {
        SCOPED_TRACE(std::string("no link: ") + op.name);
        if (std::string(op.name) == "delete a file")
            tree.dir.Write("disk/public_users_data/dynamic_content/terra/a.txt", "x");
        EXPECT_EQ(op.run(), 0);
    }
    EXPECT_TRUE(fs::is_directory(tree.Real("dynamic_content/terra/made")));
    EXPECT_TRUE(fs::exists(tree.Real("dynamic_content/terra/new.pak")));
    EXPECT_FALSE(fs::exists(tree.Real("dynamic_content/terra/a.txt")));
    EXPECT_FALSE(fs::exists(tree.Real("dynamic_content/terra/sub")));
    EXPECT_EQ(Vel::Test::ReadFile(tree.Real("dynamic_content/terra/ours.pak")), "ours");
    EXPECT_EQ(Snapshot(tree.victim), victimBefore);
}

// Which paths lie below the shared folder: element by element, whatever the separators, with a
// relative side made absolute against the working folder. Outside it only the last element is
// guarded; ".." never leads out of it.
TEST(SharedFolder, WhatLiesBelowItAndWhatDoesNot) {
    SharedTree tree;
    const std::string root = tree.dir.Path().string();
    {
        const Vel::Test::CurrentDirGuard back;
        fs::current_path(tree.dir.Path());
        const ScopedSharedFolder published("chosen/public_users_data/");
        const struct {
            std::string path;
            bool below;
        } cases[] = {
            {"chosen/public_users_data/dynamic_content/x.pak", true},
            {root + "/chosen/public_users_data/dynamic_content/x.pak", true},
            {"chosen\\public_users_data\\x", true},
            {"./chosen//public_users_data/./x", true},
            {"chosen/public_users_data/", false},
            {"chosen/public_users_data", false},
            {"chosen/public_users_data2/x", false},
            {"disk/public_users_data/x", false},
            {"", false},
        };
        for (const auto& c : cases) EXPECT_EQ(LiesBelowSharedFolder(c.path), c.below) << c.path;
    }

    const ScopedSharedFolder published(tree.shared);
    // ".." below the shared folder leads nowhere.
    {
        const FileFolder up = FileFolder::Holding(tree.shared + "dynamic_content/../../../victim/a.txt");
        EXPECT_EQ(up.Open(up.Name(), O_WRONLY | O_TRUNC), -1);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_FALSE(TryDeleteFile(tree.shared + "dynamic_content/../../../victim/a.txt"));
    }
    // Outside the shared folder the folder is taken as it is (here through a link), the last
    // element never followed.
    Vel::Test::PlantForeignLink(tree.victim, tree.dir / "elsewhere");
    Vel::Test::PlantForeignLink(tree.victim / "a.txt", tree.victim / "sub/to-a");
    {
        const FileFolder folder = FileFolder::Holding(root + "/elsewhere/made.txt", true);
        const int fd = folder.Open(folder.Name(), O_WRONLY | O_CREAT, 0666);
        EXPECT_GE(fd, 0);
        if (fd >= 0) ::close(fd);
        EXPECT_TRUE(fs::exists(tree.victim / "made.txt"));
        const FileFolder leaf = FileFolder::Holding(root + "/elsewhere/sub/to-a");
        EXPECT_EQ(leaf.Open(leaf.Name(), O_WRONLY | O_TRUNC), -1);
        EXPECT_EQ(errno, ELOOP);
    }
    EXPECT_EQ(Vel::Test::ReadFile(tree.victim / "a.txt"), "a");
}

// The folders made on the way are 0777 less the player's umask alone, below the shared folder
// and above it: under umask 002 the other players of the group write in dynamic_content/ that
// the first one made.
TEST(SharedFolder, FoldersMadeOnTheWayAreOpenToWhatTheUmaskLeaves) {
    const char* const made[] = {"chosen", "chosen/public_users_data", "chosen/public_users_data/dynamic_content",
                                "chosen/public_users_data/dynamic_content/terra",
                                "chosen/public_users_data/dynamic_content/mars"};
    for (const mode_t mask : {mode_t{002}, mode_t{022}, mode_t{007}}) {
        SCOPED_TRACE("umask " + Octal(mask));
        TempDir dir("shared-modes");
        const std::string shared = (dir / "chosen/public_users_data/").string();
        const ScopedSharedFolder published(shared);
        const mode_t previous = ::umask(mask);
        const FileFolder terra = FileFolder::Of(shared + "dynamic_content/terra/", true);
        const FileFolder mars = FileFolder::Holding(shared + "dynamic_content/mars/new.pak", true);
        ::umask(previous);
        ASSERT_TRUE(terra.IsOpen());
        ASSERT_TRUE(mars.IsOpen());
        for (const char* folder : made) {
            struct stat st {};
            ASSERT_EQ(::stat((dir / folder).c_str(), &st), 0) << folder;
            EXPECT_EQ(Octal(st.st_mode & 07777), Octal(0777 & ~mask)) << folder;
        }
    }
}
