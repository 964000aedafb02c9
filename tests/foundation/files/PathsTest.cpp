/*
 * Runs the path helpers and the Win32File wrapper against real files on a POSIX system. The pure
 * text functions are checked from a table of input and expected output; the rest work on a fresh
 * TempDir per test that vanishes with the test. Links are planted with PlantLink, so that they
 * belong to another owner even under root, before the removals and writes that must not pass
 * through them. The XDG tests swap environment variables through ScopedEnv and one also changes
 * the working folder; both are put back before the test ends, so later tests see the process as it
 * was.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>

#include "foundation/core/Exception.h"
#include "foundation/files/Paths.h"
#include "foundation/files/Win32File.h"
#include "platform/LastError.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TempDir.h"

using Vel::Test::TempDir;

namespace {

// One table row: the label and input go into the failure message, and lambdas adapt two-argument
// helpers such as ReplaceExtension and JoinPath to the single-argument form.
struct PathCase {
    const char* function;
    std::function<std::string(const std::string&)> apply;
    std::string input;
    std::string expected;
};

// A link as another player would plant it: not root's even when the tests run as root (root's
// own links are part of the system's layout and are followed).
void PlantLink(const std::string& target, const std::string& link) {
    // A failed ASSERT in this void helper returns only from PlantLink; the calling test goes on
    // with its remaining checks.
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0) << link;
    // lchown changes the owner of the link itself, not of its target, so a root run still yields a
    // link not owned by root.
    if (::geteuid() == 0) {
        ASSERT_EQ(::lchown(link.c_str(), 65534, 65534), 0);
    }
}

// lstat examines the link rather than what it points to; a missing path gives false.
bool IsLink(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace

TEST(Paths, TextFunctions) {
    const std::vector<PathCase> cases = {
        {"GetDirectoryPart", GetDirectoryPart, "/games/data", "/games/data"},
        {"GetDirectoryPart", GetDirectoryPart, "/games/a.pak", "/games/"},
        {"GetDirectoryPart", GetDirectoryPart, "a.pak", ""},
        {"GetDirectoryPart", GetDirectoryPart, "data\\sub\\a.pak", "data\\sub\\"},
        {"NormalizePath", NormalizePath, " \\Games\\\\Data\\ ", "/games/data/"},
        {"NormalizePath", NormalizePath, "\\\\Server\\Share", "/server/share"},
        {"NormalizePath", NormalizePath, "A//B///c.PAK", "a/b/c.pak"},
        {"NormalizeDirectoryPath", NormalizeDirectoryPath, "Data\\Sub", "data/sub/"},
        {"ToNativePath", ToNativePath, "/games/", "/games"},
        {"ToNativePath", ToNativePath, "data\\sub\\x.dll", "data/sub/x.dll"},
        {"ToNativePath", ToNativePath, "/", "/"},
        {"WithTrailingSlash", WithTrailingSlash, "", ""},
        {"WithTrailingSlash", WithTrailingSlash, "a\\", "a\\"},
        {"WithTrailingSlash", WithTrailingSlash, "a", "a/"},
        {"WithoutTrailingSeparator", WithoutTrailingSeparator, "a//", "a/"},
        {"GetFileName", GetFileName, "a/b\\c.txt", "c.txt"},
        {"GetFileName", GetFileName, "c.txt", "c.txt"},
        {"RemoveExtension", RemoveExtension, "a/b.c.pak", "a/b.c"},
        {"RemoveExtension", RemoveExtension, "a.d/file", "a.d/file"},
        {"RemoveExtension", RemoveExtension, "a.d\\file", "a.d\\file"},
        {"ReplaceExtension(log)", [](const std::string& p) { return ReplaceExtension(p, "log"); }, "x/a.dmp",
         "x/a.log"},
        {"ReplaceExtension()", [](const std::string& p) { return ReplaceExtension(p, ""); }, "x/a.dmp", "x/a"},
        {"JoinPath(\"\",)", [](const std::string& p) { return JoinPath("", p); }, "n", "n"},
        {"JoinPath(d,)", [](const std::string& p) { return JoinPath("d", p); }, "n", "d/n"},
        {"JoinPath(d/,)", [](const std::string& p) { return JoinPath("d/", p); }, "n", "d/n"},
    };
    // Naming the function and its input tells which row failed, since many rows share a function.
    for (const auto& c : cases) EXPECT_EQ(c.apply(c.input), c.expected) << c.function << "(\"" << c.input << "\")";
}

TEST(Paths, AbsoluteAndInsideDirectory) {
    EXPECT_TRUE(IsAbsolutePath("/"));
    EXPECT_TRUE(IsAbsolutePath("\\x"));
    EXPECT_FALSE(IsAbsolutePath("x/y"));
    EXPECT_FALSE(IsAbsolutePath(""));
    EXPECT_EQ(MakeAbsolutePath("/a"), "/a");
    // "a" is appended directly, so GetCurrentDir(true, false) must already end in a separator.
    EXPECT_EQ(MakeAbsolutePath("a"), GetCurrentDir(true, false) + "a");

    struct Case {
        const char* folder;
        const char* path;
        bool inside;
    };
    // The folder itself is never inside it, a name that merely starts with the folder ("/gamesx")
    // is not, and a ".." that climbs out is not; "." in the folder and backslashes are taken as
    // plain separators.
    const Case cases[] = {
        {"/games", "/games", false},         {"/games/", "/games", false},  {"/games", "/games/", false},
        {"/games/.", "/games/x/y", true},    {"/games/", "/games/x", true}, {"/games", "/games/x", true},
        {"/games", "/gamesx/y", false},      {"/games", "/other/x", false}, {"/games", "/games/../etc/passwd", false},
        {"\\games\\", "/games/sub/x", true}, {"games", "games/x", true},
    };
    for (const auto& c : cases) EXPECT_EQ(IsInsideDirectory(c.folder, c.path), c.inside) << c.folder << " " << c.path;
}

TEST(Paths, FileSystemQueries) {
    TempDir dir;
    const std::string root = dir.Path().string();
    // The content holds a NUL at index 2, so it is five bytes while a text read sees only "ab".
    dir.Write("a.bin", std::string("ab\0cd", 5));
    dir.Write("sub/b.bin", "12345");

    // An empty path counts as existing.
    EXPECT_TRUE(FileExists(""));
    EXPECT_TRUE(FileExists(root + "/a.bin"));
    EXPECT_TRUE(FileExists(root + "\\sub\\b.bin"));
    EXPECT_FALSE(FileExists(root + "/missing"));
    EXPECT_TRUE(IsDirectory(root + "/sub/"));
    EXPECT_FALSE(IsDirectory(root + "/a.bin"));
    EXPECT_EQ(ReadFileToString(root + "/a.bin"), "ab");
    EXPECT_EQ(ReadFileToString(root + "/missing"), "");
    EXPECT_EQ(FileSize(root + "/a.bin"), 5u);
    EXPECT_THROW(FileSize(root + "/missing"), Vel::Exception);
    // TryFileSize leaves its output untouched on failure, which the preset 7 shows.
    std::uint64_t size = 7;
    EXPECT_FALSE(TryFileSize(root + "/missing", size));
    EXPECT_EQ(size, 7u);
    // Both files are five bytes, so the total of 10 shows that files in subfolders are counted.
    EXPECT_EQ(DirectorySize(root), 10u);
    std::uint64_t ticks = 0;
    EXPECT_TRUE(GetFileCreationTime(root + "/a.bin", ticks));
    EXPECT_GT(ticks, 133000000000000000ULL);  // after 2022

    EXPECT_TRUE(HasAccess(root, kFileWriteAndDeleteChild));
    EXPECT_TRUE(HasAccess(root + "/a.bin", kFileGenericRead));
    EXPECT_FALSE(HasAccess(root + "/missing", kFileGenericRead));
    const DiskSpace space = GetDiskSpace(root);
    EXPECT_GT(space.capacity, 0u);
    EXPECT_GE(space.free, space.available);
    EXPECT_FALSE(GetVolumeRoot(root).empty());
    EXPECT_EQ(GetVolumeRoot(root).back(), '/');
}

// A folder is no file: it reads as nothing, has no size, and does not open as a file.
TEST(Paths, AFolderIsNoFile) {
    TempDir dir;
    const std::string root = dir.Path().string();
    dir.Write("sub/b.bin", "12345");
    // Each check runs with and without a trailing slash, as the two spellings of the folder must
    // behave alike.
    for (const std::string& folder : {root + "/sub", root + "/sub/"}) {
        SCOPED_TRACE(folder);
        std::string text = "x";
        EXPECT_NO_THROW(text = ReadFileToString(folder));
        EXPECT_EQ(text, "");
        EXPECT_EQ(FileSize(folder), 0u);
        std::uint64_t size = 7;
        EXPECT_TRUE(TryFileSize(folder, size));
        EXPECT_EQ(size, 0u);
        for (unsigned access : {0u, unsigned{Win32File::kRead}}) {
            // Clearing the last error first means the EISDIR seen afterwards can only come from
            // this open.
            Vel::Platform::SetLastError(0);
            Win32File file(folder, access, 0, Win32File::kOpenExisting);
            EXPECT_FALSE(file.IsOpen()) << access;
            EXPECT_EQ(Vel::Platform::GetLastError(), static_cast<unsigned>(EISDIR)) << access;
        }
    }
}

TEST(Paths, CreateAndDelete) {
    TempDir dir;
    const std::string root = dir.Path().string();
    // The file name is not made; every missing ancestor of it is.
    EXPECT_TRUE(EnsureParentDirectory(root + "/x/y/file.txt"));
    EXPECT_TRUE(IsDirectory(root + "/x/y"));
    // With a trailing slash the last element is a folder, so z/w itself is made.
    EXPECT_TRUE(EnsureParentDirectory(root + "/z/w/"));
    EXPECT_TRUE(IsDirectory(root + "/z/w"));

    dir.Write("f.txt", "x");
    EXPECT_TRUE(DeleteFileIfPresent(root + "/f.txt"));
    // Deleting an absent file still succeeds here, while TryDeleteFile on the next line reports
    // the absence as false.
    EXPECT_TRUE(DeleteFileIfPresent(root + "/f.txt"));
    EXPECT_FALSE(TryDeleteFile(root + "/f.txt"));
    // A folder is refused by the file deletion rather than taken as absent.
    EXPECT_THROW(DeleteFileIfPresent(root + "/x"), Vel::Exception);  // a folder
    EXPECT_FALSE(TryDeleteFileIfPresent(root + "/x"));

    dir.Write("tree/a/b.txt", "b");
    // A non-recursive removal of a non-empty tree throws; with recursion it succeeds, and then
    // repeats on the missing tree and on an empty path without throwing.
    EXPECT_THROW(RemovePath(root + "/tree", false), Vel::FileException);
    EXPECT_FALSE(TryRemovePath(root + "/tree", false));
    EXPECT_NO_THROW(RemovePath(root + "/tree", true));
    EXPECT_FALSE(FileExists(root + "/tree"));
    EXPECT_NO_THROW(RemovePath(root + "/tree", true));
    EXPECT_NO_THROW(RemovePath("", true));
}

// Removals take a planted link away and leave what it points to, whatever ends the path; a
// link on the way to the path is not walked through at all.
TEST(Paths, RemovalsNeverGoThroughALink) {
    TempDir dir;
    const std::string root = dir.Path().string();
    dir.Write("victim/a.txt", "a");
    dir.Write("victim/sub/b.txt", "b");
    dir.Write("data/keep.txt", "k");
    const std::string victim = root + "/victim";
    auto victimWhole = [&] {
        return ReadFileToString(victim + "/a.txt") == "a" && ReadFileToString(victim + "/sub/b.txt") == "b";
    };

    // Every spelling of the same trailing link is tried; the link is replanted before each removal
    // because each one takes it away.
    for (const std::string tail : {"shaders/", "shaders\\", "shaders//", "shaders", "shaders/./"}) {
        SCOPED_TRACE(tail);
        PlantLink(victim, root + "/data/shaders");
        EXPECT_NO_THROW(RemovePath(root + "/data/" + tail, true));
        EXPECT_FALSE(FileExists(root + "/data/shaders"));
        EXPECT_TRUE(victimWhole());
        PlantLink(victim, root + "/data/shaders");
        // Doubled separators before the link must not change the outcome either.
        EXPECT_TRUE(TryRemovePath(root + "//data//" + tail, false));
        EXPECT_FALSE(FileExists(root + "/data/shaders"));
        EXPECT_TRUE(victimWhole());
    }

    // A link in the middle: nothing below its target is removed, by any removal.
    PlantLink(victim, root + "/data/mid");
    // With a link in the middle of the path, every removal and deletion below it fails, and the
    // link itself stays in place.
    EXPECT_THROW(RemovePath(root + "/data/mid/sub/", true), Vel::FileException);
    EXPECT_FALSE(TryRemovePath(root + "/data/mid/a.txt", false));
    EXPECT_FALSE(TryDeleteFile(root + "/data/mid/a.txt"));
    EXPECT_FALSE(TryDeleteFileIfPresent(root + "\\data\\mid\\sub\\b.txt"));
    EXPECT_FALSE(Win32File(root + "/data/mid/a.txt").Delete());
    EXPECT_TRUE(victimWhole());
    EXPECT_TRUE(IsLink(root + "/data/mid"));

    // Links inside a removed tree, to a folder and dangling, go as links.
    dir.Write("data/tree/deep/x.txt", "x");
    // One link points at the victim folder and one at nothing; recursive removal must drop both as
    // links and touch neither target.
    PlantLink(victim, root + "/data/tree/deep/to-victim");
    PlantLink(root + "/nowhere", root + "/data/tree/dangling");
    EXPECT_NO_THROW(RemovePath(root + "/data/tree/", true));
    EXPECT_FALSE(FileExists(root + "/data/tree"));
    EXPECT_TRUE(victimWhole());

    // A link to a file goes by the file removals too; the file stays.
    PlantLink(victim + "/a.txt", root + "/data/settings-ce.cfg");
    // Deleting a link to a file removes only the link; the victim's file keeps its content.
    EXPECT_TRUE(TryDeleteFileIfPresent(root + "/data/settings-ce.cfg"));
    EXPECT_FALSE(IsLink(root + "/data/settings-ce.cfg"));
    EXPECT_TRUE(victimWhole());
    EXPECT_EQ(ReadFileToString(root + "/data/keep.txt"), "k");
}

// A dangling link is a name that is taken; a write never goes through a link under the name.
TEST(Paths, LinksAreTakenNamesAndNotWrittenThrough) {
    TempDir dir;
    const std::string root = dir.Path().string();
    dir.Write("victim.txt", "keep");
    PlantLink(root + "/made-by-link", root + "/dangling");
    PlantLink(root + "/victim.txt", root + "/link");
    // Existence is judged on the link itself, so a dangling link is a taken name.
    EXPECT_TRUE(FileExists(root + "/dangling"));
    // No creation mode, including those that would create or truncate, opens either link for
    // writing.
    for (unsigned creation : {Win32File::kCreateNew, Win32File::kCreateAlways, Win32File::kOpenAlways,
                              Win32File::kTruncateExisting, Win32File::kOpenExisting}) {
        SCOPED_TRACE(creation);
        EXPECT_FALSE(Win32File(root + "/dangling", Win32File::kWrite, 0, creation).IsOpen());
        EXPECT_FALSE(Win32File(root + "/link", Win32File::kWrite, 0, creation).IsOpen());
    }
    // Nothing was created where the dangling link points, and the linked file kept its content.
    EXPECT_FALSE(FileExists(root + "/made-by-link"));
    EXPECT_EQ(ReadFileToString(root + "/victim.txt"), "keep");
}

TEST(Paths, KnownFolders) {
    EXPECT_EQ(GetEnvironmentVar("TS_SURELY_UNSET_VARIABLE", "dflt"), "dflt");
    ::setenv("TS_EMPTY_VARIABLE", "", 1);
    // A variable that is set but empty returns the empty string, not the default.
    EXPECT_EQ(GetEnvironmentVar("TS_EMPTY_VARIABLE", "dflt"), "");
    EXPECT_EQ(GetTempDir().back(), '/');
    EXPECT_FALSE(GetModulePath().empty());
    // The module path names a file, so it never ends in a slash, unlike the temp folder.
    EXPECT_NE(GetModulePath().back(), '/');
}

TEST(Paths, DocumentsFolderFollowsXdgUserDirs) {
    struct Case {
        const char* userDirs;  // null: no user-dirs.dirs file
        const char* expected;  // below the home folder
    };
    const Case cases[] = {
        {nullptr, "/Documents/"},
        {"# written by xdg-user-dirs-update\nXDG_DOCUMENTS_DIR=\"$HOME/Eigene Dateien\"\n", "/Eigene Dateien/"},
        {"XDG_DOCUMENTS_DIR=\"$HOME\"\n", "/Documents/"},  // turned off: not the home folder itself
        {"XDG_DOCUMENTS_DIR=\"relative/x\"\n", "/Documents/"},
    };
    // Each case gets its own home folder and environment; XDG_CONFIG_HOME is unset so the file
    // below $HOME/.config is the one read.
    for (const Case& c : cases) {
        TempDir home("home");
        if (c.userDirs) home.Write(".config/user-dirs.dirs", c.userDirs);
        Vel::Test::ScopedEnv env;
        env.Set("HOME", home.Path().c_str());
        env.Set("XDG_CONFIG_HOME", nullptr);
        env.Set("XDG_DOCUMENTS_DIR", nullptr);
        const std::string expected = home.Path().string() + c.expected;
        EXPECT_EQ(GetDocumentsFolder(), expected) << (c.userDirs ? c.userDirs : "(no file)");
        // The expected folder must exist afterwards, so looking it up also makes it.
        EXPECT_TRUE(IsDirectory(expected));
    }
}

// An XDG variable counts only as an absolute path: a relative one (which would name a folder
// below wherever the program was started) is passed over for the default below $HOME.
TEST(Paths, XdgVariablesCountOnlyAsAbsolutePaths) {
    TempDir home("home");
    TempDir elsewhere("cwd");
    const std::filesystem::path started = std::filesystem::current_path();
    // Moving the working folder makes a relative XDG value resolve below elsewhere rather than the
    // original working folder.
    ASSERT_EQ(::chdir(elsewhere.Path().c_str()), 0);
    const std::string h = home.Path().string();
    {
        Vel::Test::ScopedEnv env;
        env.Set("HOME", h.c_str());
        env.Set("PUBLIC", nullptr);
        env.Set("XDG_CONFIG_HOME", "relative-config");
        env.Set("XDG_DATA_HOME", "relative-data");
        env.Set("XDG_DOCUMENTS_DIR", "relative-docs");
        // The same decoy config sits where the relative XDG_CONFIG_HOME could resolve, below home
        // and below the working folder, so reading it by either route would yield
        // FromRelativeConfig.
        home.Write("relative-config/user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/FromRelativeConfig\"\n");
        elsewhere.Write("relative-config/user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/FromRelativeConfig\"\n");
        EXPECT_EQ(GetDocumentsFolder(), h + "/Documents/");
        EXPECT_EQ(GetPublicFolder(), h + "/.local/share/");
        // The relative documents value was not acted on, so nothing was made below the working
        // folder.
        EXPECT_FALSE(std::filesystem::exists(elsewhere.Path() / "relative-docs"));

        // Absolute values are taken, and the results gain a trailing slash.
        env.Set("XDG_DATA_HOME", (elsewhere.Path() / "data").c_str());
        env.Set("XDG_DOCUMENTS_DIR", (elsewhere.Path() / "docs").c_str());
        EXPECT_EQ(GetPublicFolder(), (elsewhere.Path() / "data/").string());
        EXPECT_EQ(GetDocumentsFolder(), (elsewhere.Path() / "docs/").string());
    }
    // The original working folder is restored so later tests resolve relative paths as before.
    ASSERT_EQ(::chdir(started.c_str()), 0);
}

TEST(Win32File, OpenAlwaysAppends) {
    TempDir dir;
    const std::string path = dir.Write("ten.bin", "0123456789").string();
    Win32File file(path, Win32File::kRead | Win32File::kWrite, 0, Win32File::kOpenAlways);
    ASSERT_TRUE(file.IsOpen());
    // kOpenAlways on an existing file positions at its end, so the two bytes follow the ten
    // already there.
    ASSERT_TRUE(file.Write("ab", 2));
    EXPECT_TRUE(file.Close());
    EXPECT_EQ(Vel::Test::ReadFile(path), "0123456789ab");
}

TEST(Win32File, ShortReadFailsAndKeepsTheSize) {
    TempDir dir;
    const std::string path = dir.Write("f.bin", std::string(200, 'x')).string();
    Win32File file(path, Win32File::kRead, 0, Win32File::kOpenExisting);
    ASSERT_TRUE(file.IsOpen());
    ASSERT_TRUE(file.Seek(160));
    std::string out;
    // Only 40 of the 100 bytes exist past offset 160, so the read fails, yet the buffer still
    // holds 100 bytes.
    EXPECT_FALSE(file.Read(out, 100));
    EXPECT_EQ(out.size(), 100u);
    EXPECT_TRUE(file.Rewind());
    EXPECT_TRUE(file.Read(out, 100));
    // The failed read changed nothing on disk; the size is still 200.
    EXPECT_EQ(file.GetSize(), 200u);
}

TEST(Win32File, CreationModes) {
    TempDir dir;
    const std::string path = (dir / "new.bin").string();
    Win32File file(path);
    EXPECT_FALSE(file.Open(Win32File::kRead, 0, Win32File::kOpenExisting));
    EXPECT_FALSE(file.Open(Win32File::kRead, 0, Win32File::kTruncateExisting));
    // A creation mode outside the known ones is refused.
    EXPECT_FALSE(file.Open(Win32File::kRead, 0, 9));
    ASSERT_TRUE(file.Open(Win32File::kRead | Win32File::kWrite, 0, Win32File::kCreateNew));
    ASSERT_TRUE(file.Write("abcdef", 6));
    ASSERT_TRUE(file.Seek(2));
    // Truncate cuts at the current position, 2, leaving "ab".
    ASSERT_TRUE(file.Truncate());
    EXPECT_EQ(file.GetSize(), 2u);
    EXPECT_FALSE(Win32File(path, Win32File::kWrite, 0, Win32File::kCreateNew).IsOpen());
    {
        // kCreateAlways empties the existing six-byte file, hence size 0.
        Win32File again(path, Win32File::kWrite, 0, Win32File::kCreateAlways);
        EXPECT_TRUE(again.IsOpen());
        EXPECT_EQ(again.GetSize(), 0u);
    }
    // A file can be deleted while still open, and Close then succeeds twice in a row.
    EXPECT_TRUE(file.Delete());
    EXPECT_FALSE(FileExists(path));
    EXPECT_TRUE(file.Close());
    EXPECT_TRUE(file.Close());

    Win32File readOnly((dir / "ro.bin").string(), Win32File::kWrite, 0, Win32File::kCreateNew,
                       Win32File::kAttributeReadOnly);
    ASSERT_TRUE(readOnly.IsOpen());
    struct stat st;
    ASSERT_EQ(::stat((dir / "ro.bin").c_str(), &st), 0);
    // The read-only attribute leaves no write bit for owner, group or others.
    EXPECT_EQ(st.st_mode & 0222, 0u);
}
