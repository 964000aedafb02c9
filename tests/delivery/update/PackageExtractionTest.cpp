/*
 * Tests for unpacking update packages with ZipExtractor and for UpdateManager::ExtractDownloads,
 * which stages each listed file from its downloaded package into the update folder. Packages come
 * from libzip through WriteZip, from fixed bytes, from installed command-line tools, or from
 * Test::MakeZipBytes, which can make the local header, data descriptor and central directory
 * disagree. Refused packages must throw Exception, not FileException, with a precise reason, and
 * leave nothing in the staging folder. The fixtures reset the update manager's state around each
 * test. ExtractDownloadsTest adds the download, update and client folders, and FullDisk stands in
 * for the file writes to simulate a filling disk.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "delivery/jobs/DownloadProgress.h"
#include "delivery/update/UpdateApply.h"
#include "delivery/update/UpdateManager.h"
#include "delivery/workers/WorkerStatus.h"
#include "delivery/update/ZipExtractor.h"
#include "foundation/core/Exception.h"
#include "foundation/core/StringUtils.h"
#include "foundation/core/SystemErrorText.h"
#include "foundation/data/Sha1.h"
#include "foundation/files/Paths.h"
#include "platform/FileDurability.h"
#include "tests/support/IsolatedSettings.h"
#include "tests/support/TempDir.h"
#include "tests/support/ZipBytes.h"

using namespace Vel;
namespace fs = std::filesystem;

namespace {

// One entry for WriteZip. A name ending in '/' becomes a folder, and any other name a file holding
// content.
struct ZipEntry {
    std::string name;
    std::string content;
    // A nonzero mode is written with the Unix made-by system, so the extractor sees a recorded
    // mode. Zero leaves the attributes as libzip sets them.
    std::uint32_t unixMode = 0;  // 0: no Unix attributes recorded
};

// The ASSERTs here return only from this helper. After a failed write the calling test goes on and
// fails at its own checks on the package.
void WriteZip(const fs::path& path, const std::vector<ZipEntry>& entries) {
    fs::create_directories(path.parent_path());
    int error = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    ASSERT_NE(z, nullptr);
    for (const ZipEntry& e : entries) {
        zip_int64_t index;
        if (!e.name.empty() && e.name.back() == '/') {
            index = zip_dir_add(z, e.name.c_str(), ZIP_FL_ENC_RAW);
        } else {
            // The last argument 0 leaves the buffer owned by the entries vector. libzip reads it
            // only when zip_close writes the archive, so the vector must outlive that call.
            zip_source_t* src = zip_source_buffer(z, e.content.data(), e.content.size(), 0);
            index = zip_file_add(z, e.name.c_str(), src, ZIP_FL_ENC_RAW);
        }
        ASSERT_GE(index, 0) << e.name;
        if (e.unixMode != 0)
            zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX, e.unixMode << 16);
    }
    // The archive is written to disk only here. A nonzero result means no usable package.
    ASSERT_EQ(zip_close(z), 0);
}

class PackageExtractionTest : public ::testing::Test {
protected:
    void SetUp() override {
        UpdateManager::ResetForTesting();
        fs::create_directories(staging_);
    }
    void TearDown() override { UpdateManager::ResetForTesting(); }

    // Counts every entry below the folder: files, folders and links alike. The iterator does not
    // follow links, so zero means the extraction left nothing at all.
    std::size_t FilesBelow(const fs::path& folder) const {
        std::size_t n = 0;
        for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) ++n;
        return n;
    }

    Vel::Test::TempDir dir_;
    // staging_ sits two levels below dir_, so "../x" or "a/../../x" would land at root/x. The loop
    // checks for that file.
    const fs::path staging_ = dir_ / "root" / "staging";
};

// A package that would write outside its folder is bad as a whole: nothing is written at all,
// and the failure is the package's (Vel::Exception), not the file system's.
TEST_F(PackageExtractionTest, HostilePackagesWriteNothing) {
    // Each package starts with a harmless ok.txt. The whole package must be refused before even
    // that entry is written, which FilesBelow then confirms.
    const std::vector<std::vector<ZipEntry>> packages = {
        {{"ok.txt", "fine"}, {"../x", "escaped"}},
        {{"ok.txt", "fine"}, {"a/../../x", "escaped"}},
        {{"ok.txt", "fine"}, {"..\\x", "escaped"}},
        {{"ok.txt", "fine"}, {"/tmp/x", "escaped"}},
        {{"ok.txt", "fine"}, {"link", "../../x", S_IFLNK | 0777}},
    };
    for (std::size_t i = 0; i < packages.size(); ++i) {
        SCOPED_TRACE(packages[i][1].name);
        const fs::path zip = dir_ / ("bad" + std::to_string(i) + ".zip");
        WriteZip(zip, packages[i]);
        ZipExtractor extractor(zip.string());
        try {
            extractor.ExtractAll(staging_.string());
            ADD_FAILURE() << "accepted";
        } catch (const FileException&) {
            ADD_FAILURE() << "reported as a file-system failure";
        } catch (const Exception&) {
        }
        EXPECT_EQ(FilesBelow(staging_), 0u);
        EXPECT_FALSE(fs::exists(dir_ / "root" / "x"));
        EXPECT_FALSE(fs::exists(dir_ / "x"));
    }
}

TEST_F(PackageExtractionTest, NestedEntriesFoldersAndExecuteBits) {
    const fs::path zip = dir_ / "good.zip";
    // Mode 0755 should give execute bits, 0644 none. plain.txt records no Unix attributes and must
    // still unpack, and "empty/" must become a folder although it holds nothing.
    WriteZip(zip, {{"bin64/Solvenda", "#!/bin/sh\n", S_IFREG | 0755},
                   {"data/deep/x.dll", "dll", S_IFREG | 0644},
                   {"empty/", ""},
                   {"plain.txt", "no unix attributes"}});
    ZipExtractor(zip.string()).ExtractAll(staging_.string());
    EXPECT_EQ(Vel::Test::ReadFile(staging_ / "data/deep/x.dll"), "dll");
    EXPECT_TRUE(fs::is_directory(staging_ / "empty"));
    EXPECT_EQ(Vel::Test::ReadFile(staging_ / "plain.txt"), "no unix attributes");
    const auto exec = fs::status(staging_ / "bin64/Solvenda").permissions();
    EXPECT_NE(exec & fs::perms::owner_exec, fs::perms::none);
    EXPECT_NE(exec & fs::perms::others_exec, fs::perms::none);
    EXPECT_EQ(fs::status(staging_ / "data/deep/x.dll").permissions() & fs::perms::owner_exec, fs::perms::none);
}

// The byte limit counts the inflated bytes of all entries together: exactly the limit is
// accepted, one byte more is refused, within one entry and split across two; a refused package
// never has more than the limit written.
TEST_F(PackageExtractionTest, TheByteLimitHoldsExactlyAcrossEntries) {
    struct Case {
        std::vector<std::size_t> sizes;
        bool accepted;
    };
    // The limit is the second argument of ExtractAll and counts inflated bytes summed over every
    // entry of the package.
    constexpr std::uint64_t kLimit = 1000;
    // Worked edges: {400, 400, 200} sums to exactly 1000 and passes, {400, 400, 201} sums to 1001
    // and is refused. {0, 1000} shows that an empty entry costs nothing.
    const std::vector<Case> cases = {
        {{1000}, true},    {{1001}, false},         {{600, 400}, true},       {{600, 401}, false},
        {{0, 1000}, true}, {{400, 400, 200}, true}, {{400, 400, 201}, false},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        std::vector<ZipEntry> entries;
        for (std::size_t n = 0; n < c.sizes.size(); ++n)
            entries.push_back(
                {"part" + std::to_string(n) + ".dll", std::string(c.sizes[n], static_cast<char>('a' + n))});
        std::string trace;
        for (const std::size_t size : c.sizes) trace += std::to_string(size) + " ";
        SCOPED_TRACE(trace);
        const fs::path zip = dir_ / ("limit" + std::to_string(i) + ".zip");
        WriteZip(zip, entries);
        // Cleared for each case, so files from an earlier package do not count toward this one's
        // written bytes.
        fs::remove_all(staging_);
        fs::create_directories(staging_);
        ZipExtractor extractor(zip.string());
        if (c.accepted) {
            EXPECT_NO_THROW(extractor.ExtractAll(staging_.string(), kLimit));
            for (std::size_t n = 0; n < c.sizes.size(); ++n)
                EXPECT_EQ(Vel::Test::ReadFile(staging_ / entries[n].name), entries[n].content);
        } else {
            EXPECT_THROW(extractor.ExtractAll(staging_.string(), kLimit), Exception);
            // The extractor may stop partway through a refused package, but the regular files it
            // leaves may never add up to more than the limit.
            std::uint64_t written = 0;
            for (const auto& f : fs::recursive_directory_iterator(staging_))
                if (f.is_regular_file()) written += f.file_size();
            EXPECT_LE(written, kLimit);
        }
    }
    // A package that does not exist fails when the extractor is constructed, before ExtractAll.
    EXPECT_THROW(ZipExtractor((dir_ / "missing.zip").string()), Exception);
}

// Links planted in the staging folder before the extraction, pointing outside it: at the
// target of an entry, and at a folder on the way to one (for a file and for a folder entry).
// The extraction fails and nothing outside changes.
TEST_F(PackageExtractionTest, PlantedLinksAreNeverFollowedOutOfTheFolder) {
    struct Case {
        const char* link;  // below the staging folder
        bool toFolder;     // the link points at the outside folder, else at the outside file
        ZipEntry entry;
    };
    const fs::path outside = dir_ / "outside";
    const fs::path outsideFile = dir_ / "outside.txt";
    // The last case puts the link below a real folder, a/. The escape then happens one level
    // deeper than the first path element.
    const std::vector<Case> cases = {
        {"x.dll", false, {"x.dll", "written through the link"}},   {"sub", true, {"sub/f", "written through the link"}},
        {"sub", true, {"sub/deep/f", "written through the link"}}, {"sub", true, {"sub/made/", ""}},
        {"a/sub", true, {"a/sub/f", "written through the link"}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.entry.name);
        fs::remove_all(staging_);
        fs::remove_all(outside);
        fs::create_directories(outside);
        std::ofstream(outsideFile, std::ios::trunc) << "untouched";
        const fs::path link = staging_ / c.link;
        fs::create_directories(link.parent_path());
        // toFolder chooses whether the link points at the outside folder or at the outside file,
        // which holds "untouched".
        fs::create_symlink(c.toFolder ? outside : outsideFile, link);
        const fs::path zip = dir_ / ("planted" + std::to_string(i) + ".zip");
        WriteZip(zip, {c.entry});
        ZipExtractor extractor(zip.string());
        // Each case must throw, and the link must not have been followed: the outside file keeps
        // its text and the outside folder stays empty.
        EXPECT_THROW(extractor.ExtractAll(staging_.string()), Exception);
        EXPECT_EQ(Vel::Test::ReadFile(outsideFile), "untouched");
        EXPECT_TRUE(fs::is_empty(outside));
        // The link itself is neither replaced nor removed.
        EXPECT_TRUE(fs::is_symlink(link));
    }
}

// ExtractDownloads: every package below "update" + the entry's folder, one time for every
// file, a short pause after a quick package, and file-system failures as result 5.
TEST_F(PackageExtractionTest, ExtractDownloadsUnpacksEveryPackage) {
    UpdateManager::UpdateFolders folders;
    // Each folder path ends with a separator. The staged files are checked below folders.update,
    // at their listed paths.
    folders.root = (dir_ / "root/").string();
    folders.download = (dir_ / "root/download/").string();
    folders.update = (dir_ / "root/update/").string();
    FileList list;
    // Each package, stored at GetCachedZipPath below the download folder, holds only the file's
    // name. ExtractDownloads puts it into the entry's folder.
    for (const char* path : {"bin64/Solvenda", "data/x.dll"}) {
        const std::string content = std::string("new ") + path;
        FileListEntry e;
        e.path = path;
        e.size = content.size();
        e.sha1 = VelCryptSHA1::Hash(content.data(), content.size());
        // 50 is the size_zip each entry adds to the worker progress, as the check below counts it.
        e.size_zip = 50;
        list.files.push_back(e);
        WriteZip(fs::path(folders.download) / GetCachedZipPath(e), {{GetFileName(path), content, S_IFREG | 0755}});
    }
    NewWorkerProgress(10000);
    FakeClock clock;
    const MonoTime start = clock.Now();
    // The 5 passed here also shows up in the progress count below.
    UpdateManager::ExtractDownloads(list, folders, 5, clock);

    EXPECT_EQ(Vel::Test::ReadFile(fs::path(folders.update) / "data/x.dll"), "new data/x.dll");
    const auto t1 = fs::last_write_time(fs::path(folders.update) / "bin64/Solvenda");
    const auto t2 = fs::last_write_time(fs::path(folders.update) / "data/x.dll");
    // The staged files must carry the same modification time.
    EXPECT_EQ(t1, t2);
    // The fake clock never advances on its own, so each of the two packages counts as quick. Each
    // one therefore costs exactly one kShortExtractPause.
    EXPECT_EQ(clock.Now() - start, 2 * UpdateManager::kShortExtractPause);
    // Worked: each of the two entries adds its size_zip of 50 plus the 5 passed in, so 2 × 55 =
    // 110 is done.
    EXPECT_EQ(GetWorkerProgress()->GetDone(), 2u * (50 + 5));

    // A file where the entry's folder must go is the file system's failure: result 5.
    fs::remove_all(folders.update);
    fs::create_directories(folders.update);
    // A regular file named data blocks the folder that data/x.dll needs.
    std::ofstream(fs::path(folders.update) / "data") << "in the way";
    try {
        UpdateManager::ExtractDownloads(list, folders, 5, clock);
        ADD_FAILURE() << "no failure";
    } catch (const UpdateManager::UpdateException& e) {
        // The blocked folder must give ExtractError, not a refused-package failure.
        EXPECT_EQ(e.GetCode(), UpdateResult::ExtractError);
    }
}

// Fifty lines of 13 bytes make 650 bytes. That is the size the failure texts of
// ExtractDownloadsTest quote.
std::string Planet() {
    std::string text;
    for (int i = 0; i < 50; ++i) text += "hello planet\n";
    return text;
}

// Info-ZIP 3.0's package of planet.cfg (Planet()) made with "zip -fd", as zip also writes to a
// pipe: the local header carries no sizes, a data descriptor follows the deflated data.
const std::string kInfoZipWithDataDescriptor(
    "\x50\x4b\x03\x04\x14\x00\x08\x00\x08\x00\x6d\x8f\x8b\x5d\x00\x00\x00\x00\x00\x00\x00\x00\x8a\x02"
    "\x00\x00\x0a\x00\x1c\x00\x70\x6c\x61\x6e\x65\x74\x2e\x63\x66\x67\x55\x54\x09\x00\x03\xfd\x39\x1c"
    "\x6b\xfd\x39\x1c\x6b\x75\x78\x0b\x00\x01\x04\x00\x00\x00\x00\x04\x00\x00\x00\x00\xcb\x48\xcd\xc9"
    "\xc9\x57\x28\xc8\x49\xcc\x4b\x2d\xe1\xca\x18\xe5\x8c\x72\x06\x8a\x03\x00\x50\x4b\x07\x08\x81\x9c"
    "\xeb\xd4\x16\x00\x00\x00\x8a\x02\x00\x00\x50\x4b\x01\x02\x1e\x03\x14\x00\x08\x00\x08\x00\x6d\x8f"
    "\x8b\x5d\x81\x9c\xeb\xd4\x16\x00\x00\x00\x8a\x02\x00\x00\x0a\x00\x18\x00\x00\x00\x00\x00\x01\x00"
    "\x00\x00\xa4\x81\x00\x00\x00\x00\x70\x6c\x61\x6e\x65\x74\x2e\x63\x66\x67\x55\x54\x05\x00\x03\xfd"
    "\x39\x1c\x6b\x75\x78\x0b\x00\x01\x04\x00\x00\x00\x00\x04\x00\x00\x00\x00\x50\x4b\x05\x06\x00\x00"
    "\x00\x00\x01\x00\x01\x00\x50\x00\x00\x00\x6a\x00\x00\x00\x00\x00",
    208);

void WriteBytes(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The shell's command -v exits with 0 only when the tool is found. std::system returns 0 exactly
// then.
bool HaveTool(const std::string& tool) { return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0; }

// Packages as other writers make them unpack to the file's bytes: a data descriptor (which the
// zip library's own consistency check refused), entries from MS-DOS-made packages without a
// Unix mode, and stored entries with a descriptor.
TEST_F(PackageExtractionTest, PackagesOfOtherWritersUnpackToTheirBytes) {
    const std::string planet = Planet();
    struct Case {
        const char* name;
        std::string bytes;
        // Whether the extractor should report a Unix mode for the entry, compared with
        // Extracted::modeRecorded.
        bool modeRecorded;
    };
    // Stored rather than deflated, with a data descriptor, so the sizes follow the data instead of
    // sitting in the local header.
    Vel::Test::ZipBytesEntry stored{"planet.cfg", planet};
    stored.dataDescriptor = true;
    // The made-by value the cases below call Unix. The mode 0644 with its file-type bits fills the
    // upper 16 bits.
    stored.madeBy = 3;
    stored.externalAttributes = (S_IFREG | 0644u) << 16;
    Vel::Test::ZipBytesEntry unixWithoutMode{"planet.cfg", planet};
    unixWithoutMode.madeBy = 3;
    // Made on Unix but with all attributes zero: no mode counts as recorded.
    unixWithoutMode.externalAttributes = 0;
    const std::vector<Case> cases = {
        {"Info-ZIP, zip -fd", kInfoZipWithDataDescriptor, true},
        {"MS-DOS made (Windows, Java, .NET)", Vel::Test::MakeZipBytes({{"planet.cfg", planet}}), false},
        {"Unix made, no mode", Vel::Test::MakeZipBytes({unixWithoutMode}), false},
        {"stored with a data descriptor", Vel::Test::MakeZipBytes({stored}), true},
        {"a leading ./ (bsdtar -cf p.zip ./planet.cfg)", Vel::Test::MakeZipBytes({{"./planet.cfg", planet}}), false},
        {"leading ./ twice, Windows separators", Vel::Test::MakeZipBytes({{".\\./planet.cfg", planet}}), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(staging_);
        const fs::path zip = dir_ / "other.zip";
        WriteBytes(zip, c.bytes);
        std::vector<ZipExtractor::Extracted> held;
        // The limit is exactly the file's 650 bytes, so a descriptor or header must not be counted
        // as inflated content.
        ASSERT_NO_THROW(held = ZipExtractor(zip.string()).ExtractAll(staging_.string(), planet.size()));
        ASSERT_EQ(held.size(), 1u);
        // The reported relative path is "planet.cfg" even where the stored name starts with "./"
        // or ".\\./". A leading current-folder element is dropped and a backslash counts as a
        // separator.
        EXPECT_EQ(held[0].relative, "planet.cfg");
        EXPECT_EQ(held[0].modeRecorded, c.modeRecorded);
        EXPECT_EQ(held[0].size, planet.size());
        EXPECT_EQ(held[0].sha1, VelCryptSHA1::Hash(planet.data(), planet.size()));
        EXPECT_EQ(Vel::Test::ReadFile(staging_ / "planet.cfg"), planet);
    }
}

// The same with the tools themselves, where they are installed: Info-ZIP with a data
// descriptor, writing to a pipe and with 64-bit fields, 7-Zip, Python's zipfile into a file,
// into a stream and with 64-bit fields.
TEST_F(PackageExtractionTest, PackagesMadeByTheToolsThemselvesAreAccepted) {
    const std::string planet = Planet();
    dir_.Write("src/planet.cfg", planet);
    const std::string src = (dir_ / "src").string();
    const std::string zip = (dir_ / "tool.zip").string();
    // The modes of this script: "dot" writes a "./" folder entry before "./planet.cfg",
    // "zip64-directory" lowers zipfile's limits so even this small package gets 64-bit directory
    // records, "stream" writes through a wrapper without seek or tell, and "zip64" forces 64-bit
    // fields on the entry.
    const std::string python =
        "import sys, zipfile\n"
        "class Stream:\n"
        "    def __init__(self, f): self.f = f\n"
        "    def write(self, b): return self.f.write(b)\n"
        "    def flush(self): self.f.flush()\n"
        "if sys.argv[2] == 'dot':\n"
        "    with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
        "        z.writestr(zipfile.ZipInfo('./'), b'')\n"
        "        z.writestr(zipfile.ZipInfo('./planet.cfg'), open(sys.argv[3], 'rb').read())\n"
        "    sys.exit(0)\n"
        "if sys.argv[2] == 'zip64-directory':\n"
        "    zipfile.ZIP64_LIMIT = 16\n"
        "    zipfile.ZIP_FILECOUNT_LIMIT = 0\n"
        "with open(sys.argv[1], 'wb') as f:\n"
        "    target = Stream(f) if sys.argv[2] == 'stream' else f\n"
        "    with zipfile.ZipFile(target, 'w', zipfile.ZIP_DEFLATED) as z:\n"
        "        if sys.argv[2] == 'zip64':\n"
        "            with z.open('planet.cfg', 'w', force_zip64=True) as w:\n"
        "                w.write(open(sys.argv[3], 'rb').read())\n"
        "        else:\n"
        "            z.write(sys.argv[3], 'planet.cfg')\n";
    dir_.Write("pack.py", python);
    const std::string pack = (dir_ / "pack.py").string();
    struct Case {
        const char* tool;
        std::string command;
    };
    // The zip options used: -fd writes a data descriptor, "-" writes the package to standard
    // output through a pipe, -X leaves out extra file attributes and -fz forces 64-bit fields.
    const std::vector<Case> cases = {
        {"zip", "cd '" + src + "' && zip -q -fd '" + zip + "' planet.cfg"},
        {"zip", "cd '" + src + "' && zip -q - planet.cfg | cat > '" + zip + "'"},
        {"zip", "cd '" + src + "' && zip -q -X '" + zip + "' planet.cfg"},
        {"7z", "cd '" + src + "' && 7z a -tzip -bd -bso0 -bsp0 '" + zip + "' planet.cfg"},
        {"python3", "python3 '" + pack + "' '" + zip + "' file '" + src + "/planet.cfg'"},
        {"python3", "python3 '" + pack + "' '" + zip + "' stream '" + src + "/planet.cfg'"},
        {"python3", "python3 '" + pack + "' '" + zip + "' zip64 '" + src + "/planet.cfg'"},
        {"python3", "python3 '" + pack + "' '" + zip + "' zip64-directory '" + src + "/planet.cfg'"},
        {"zip", "cd '" + src + "' && zip -q -fz '" + zip + "' planet.cfg"},
        {"bsdtar", "cd '" + src + "' && bsdtar --format zip -cf '" + zip + "' ./planet.cfg"},
        {"python3", "python3 '" + pack + "' '" + zip + "' dot '" + src + "/planet.cfg'"},
    };
    std::size_t made = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        // A missing tool skips only its own cases. made counts the ones that ran.
        if (!HaveTool(c.tool)) continue;
        fs::remove(zip);
        fs::remove_all(staging_);
        // Every package is made afresh: the old one and the staging folder were removed just
        // before.
        ASSERT_EQ(std::system(c.command.c_str()), 0);
        ++made;
        std::vector<ZipExtractor::Extracted> held;
        ASSERT_NO_THROW(held = ZipExtractor(zip).ExtractAll(staging_.string(), planet.size()));
        ASSERT_FALSE(held.empty());
        // "./", where a writer records it, is the folder itself.
        EXPECT_EQ(held.back().relative, "planet.cfg");
        // Only a "./" folder entry may come before the file, and it resolves to the staging folder
        // itself.
        for (std::size_t i = 0; i + 1 < held.size(); ++i) EXPECT_TRUE(held[i].directory && held[i].relative.empty());
        EXPECT_EQ(Vel::Test::ReadFile(staging_ / "planet.cfg"), planet);
    }
    // The test is skipped rather than passed when no package could be made.
    if (made == 0) GTEST_SKIP() << "none of zip, 7z, bsdtar, python3 is installed";
}

// A refused package says why, before anything is written: methods this reader cannot inflate
// (by number and name), encrypted entries, a name given twice, and layouts two readers would
// unpack differently.
TEST_F(PackageExtractionTest, RefusedPackagesSayWhyAndWriteNothing) {
    using Vel::Test::MakeZipBytes;
    using Vel::Test::ZipBytesEntry;
    ZipBytesEntry deflate64{"planet.cfg", "xxxx"};
    // The method numbers 9 and 98 must appear in the message with their names. Any number the
    // reader does not know, such as 77, is called unknown.
    deflate64.method = 9;
    ZipBytesEntry ppmd{"planet.cfg", "xxxx"};
    ppmd.method = 98;
    ZipBytesEntry unknown{"planet.cfg", "xxxx"};
    unknown.method = 77;
    ZipBytesEntry zipCrypto{"planet.cfg", std::string(16, 'x')};
    // The flag the expected message reports as encryption. The content is 16 bytes so that the
    // entry is long enough to hold encrypted data.
    zipCrypto.flags = 0x0001;
    ZipBytesEntry renamed{"planet.cfg", "fine"};
    // The central directory names planet.cfg while the local header names other.cfg. The two
    // disagree on the name.
    renamed.localName = "other.cfg";
    ZipBytesEntry second{"second.cfg", "fine"};
    // second's directory record points at the first entry's local header, which names first.cfg: a
    // name mismatch. again repeats the first name, so only the shared bytes show up, as "entries
    // overlap".
    second.sharesLocalHeaderOf = 0;
    ZipBytesEntry again{"first.cfg", "fine"};
    again.sharesLocalHeaderOf = 0;
    // Stored as the directory says, deflated as the local header says: a streaming reader
    // inflates the stored bytes.
    ZipBytesEntry localMethod{"planet.cfg", "fine"};
    localMethod.localMethod = 8;
    ZipBytesEntry localSize{"planet.cfg", "fine and more"};
    // The local header claims 4 bytes while the directory records the 13 bytes of "fine and more".
    localSize.localSize = 4;
    ZipBytesEntry localZero{"planet.cfg", "fine"};
    localZero.localSize = 0;  // zero without announcing a descriptor
    ZipBytesEntry described{"planet.cfg", "fine and more"};
    described.dataDescriptor = true;
    // The descriptor after the data claims 4 bytes, against the directory's 13.
    described.descriptorSize = 4;
    // An 18-byte name with a NUL after "planet.cfg". The message spells the NUL as \0, so nothing
    // after it is hidden.
    ZipBytesEntry nul{std::string("planet.cfg\0../../x", 18), "fine"};
    struct Case {
        const char* name;
        std::string bytes;
        std::string why;
    };
    const std::vector<Case> cases = {
        {"Deflate64", MakeZipBytes({deflate64}),
         "entry uses compression method 9 (Deflate64), which cannot be unpacked: planet.cfg"},
        {"PPMd", MakeZipBytes({ppmd}), "entry uses compression method 98 (PPMd), which cannot be unpacked: planet.cfg"},
        {"unknown method", MakeZipBytes({unknown}),
         "entry uses compression method 77 (unknown), which cannot be unpacked: planet.cfg"},
        {"ZipCrypto", MakeZipBytes({zipCrypto}), "entry is encrypted: planet.cfg"},
        {"one name twice", MakeZipBytes({{"planet.cfg", "fine"}, {"planet.cfg", "evil"}}),
         "entry named twice: planet.cfg"},
        {"one name twice, once with ./", MakeZipBytes({{"planet.cfg", "fine"}, {"./planet.cfg", "evil"}}),
         "entry named twice: planet.cfg"},
        {"a file and a folder", MakeZipBytes({{"data", "fine"}, {"data/planet.cfg", "fine"}}),
         "entry is both a file and a folder: data"},
        {"a folder and a file", MakeZipBytes({{"data/", "", 0, 0x10}, {"data", "fine"}}),
         "entry is both a file and a folder: data"},
        {"NUL in a name", MakeZipBytes({nul}), "entry name holds a NUL character: planet.cfg\\0../../x"},
        {"local name differs", MakeZipBytes({renamed}), "local header names another entry: planet.cfg"},
        {"local method differs", MakeZipBytes({localMethod}),
         "local header gives another method or encryption than the directory: planet.cfg"},
        {"local sizes differ", MakeZipBytes({localSize}),
         "local header gives other sizes or CRC than the directory: planet.cfg"},
        {"local sizes zero without a descriptor", MakeZipBytes({localZero}),
         "local header gives other sizes or CRC than the directory: planet.cfg"},
        {"descriptor differs", MakeZipBytes({described}), "data descriptor differs from the directory: planet.cfg"},
        {"two names, one local header", MakeZipBytes({{"first.cfg", "fine"}, second}),
         "local header names another entry: second.cfg"},
        {"overlapping entries", MakeZipBytes({{"first.cfg", "fine"}, again}), "entries overlap"},
        {"bytes before the end record", MakeZipBytes({{"planet.cfg", "fine"}}, std::string(46, 'x')),
         "bytes between the central directory and its end record"},
        {"over its size", MakeZipBytes({{"planet.cfg", std::string(2000, 'x')}}),
         "entry larger than expected: planet.cfg"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(staging_);
        fs::create_directories(staging_);
        const fs::path zip = dir_ / "refused.zip";
        WriteBytes(zip, c.bytes);
        try {
            // With a limit of 1000 bytes, only the 2000-byte entry goes over. Every other case is
            // refused for its layout.
            ZipExtractor(zip.string()).ExtractAll(staging_.string(), 1000);
            ADD_FAILURE() << "accepted";
        } catch (const FileException& e) {
            ADD_FAILURE() << "reported as a file-system failure: " << e.what();
        } catch (const Exception& e) {
            EXPECT_EQ(std::string(e.what()), c.why);
        }
        // Every case but the oversized entry must leave the staging folder empty. That one is
        // checked only for its message.
        if (c.name != std::string("over its size")) {
            EXPECT_EQ(FilesBelow(staging_), 0u);
        }
    }
}

// The staging record and the list of an update whose packages the test writes.
class ExtractDownloadsTest : public PackageExtractionTest {
protected:
    void SetUp() override {
        PackageExtractionTest::SetUp();
        // The download and update folders lie below tmp/run, while the installed client has its
        // own folder. The full-disk message names tmp/ as the temporary folder.
        folders_.root = (dir_ / "tmp/run/").string();
        folders_.download = (dir_ / "tmp/run/download/").string();
        folders_.update = (dir_ / "tmp/run/update/").string();
        folders_.client = (dir_ / "client/").string();
        fs::create_directories(folders_.update);
        fs::create_directories(folders_.client);
        NewWorkerProgress(10000);
    }
    // The sha1 and size are those of content, so a package that yields exactly this content
    // matches its entry. size_zip only feeds the progress.
    FileListEntry Entry(const std::string& path, const std::string& content) const {
        FileListEntry e;
        e.path = path;
        e.size = content.size();
        e.sha1 = VelCryptSHA1::Hash(content.data(), content.size());
        e.size_zip = 10;
        return e;
    }
    fs::path PackagePath(const FileListEntry& e) const { return fs::path(folders_.download) / GetCachedZipPath(e); }
    void Restage() {
        fs::remove_all(folders_.update);
        fs::create_directories(folders_.update);
    }
    // The failure ExtractDownloads ends with; Done when it passes.
    UpdateManager::UpdateException Extract(const FileList& list) {
        try {
            UpdateManager::ExtractDownloads(list, folders_, 0, clock_);
        } catch (const UpdateManager::UpdateException& e) {
            return e;
        }
        return UpdateManager::UpdateException(UpdateResult::Done);
    }

    UpdateManager::UpdateFolders folders_;
    FakeClock clock_;
};

// A package that does not yield the listed file with its size and SHA-1, or yields anything
// besides, is an extraction failure (7) naming the package and what it held; a refused one
// names its cause.
TEST_F(ExtractDownloadsTest, APackageMustYieldTheListedFileAndNothingElse) {
    using Vel::Test::MakeZipBytes;
    const std::string planet = Planet();
    const FileListEntry entry = Entry("data/planet.cfg", planet);
    const std::string package = GetCachedZipPath(entry);
    const std::string other(planet.size(), 'x');
    // The 650 bytes are Planet's size. Each case's cause continues this text with what the package
    // actually held.
    const std::string listed = "The update package " + package + " should hold only planet.cfg (650 bytes, SHA-1 " +
                               entry.sha1.ToHex() + "), but it holds ";
    Vel::Test::ZipBytesEntry encrypted{"planet.cfg", planet};
    encrypted.flags = 0x0001;
    struct Case {
        const char* name;
        std::string bytes;
        std::string cause;  // "" = accepted
    };
    const std::vector<Case> cases = {
        {"the file alone", MakeZipBytes({{"planet.cfg", planet}}), ""},
        {"zipped from the client root", MakeZipBytes({{"data/planet.cfg", planet}}),
         listed + "data/planet.cfg (650 bytes, SHA-1 " + entry.sha1.ToHex() + ")."},
        {"empty", MakeZipBytes({}), listed + "nothing."},
        {"another file besides", MakeZipBytes({{"planet.cfg", planet}, {"extra.txt", ""}}),
         listed + "planet.cfg (650 bytes, SHA-1 " + entry.sha1.ToHex() + "), extra.txt (0 bytes, SHA-1 " +
             VelCryptSHA1::Hash("", 0).ToHex() + ")."},
        {"a folder besides", MakeZipBytes({{"planet.cfg", planet}, {"sub/", "", 0, 0x10}}),
         listed + "planet.cfg (650 bytes, SHA-1 " + entry.sha1.ToHex() + "), sub/ (a folder)."},
        {"other bytes under the name", MakeZipBytes({{"planet.cfg", other}}),
         listed + "planet.cfg (650 bytes, SHA-1 " + VelCryptSHA1::Hash(other.data(), other.size()).ToHex() + ")."},
        {"refused", MakeZipBytes({encrypted}),
         "The update package " + package + " was refused: entry is encrypted: planet.cfg."},
        {"with a leading ./", MakeZipBytes({{"./planet.cfg", planet}}), ""},
        {"with ./ itself", MakeZipBytes({{"./", "", 0, 0x10}, {"./planet.cfg", planet}}), ""},
        {"one name twice", MakeZipBytes({{"planet.cfg", planet}, {"planet.cfg", planet}}),
         "The update package " + package + " was refused: entry named twice: planet.cfg."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Restage();
        WriteBytes(PackagePath(entry), c.bytes);
        // A list whose only entry is entry. Restage above emptied the update folder, so nothing
        // from the previous case remains.
        const auto e = Extract(FileList{{}, 0, 0, {entry}});
        if (c.cause.empty()) {
            EXPECT_EQ(e.GetCode(), UpdateResult::Done) << e.GetFailure().cause;
            EXPECT_EQ(Vel::Test::ReadFile(fs::path(folders_.update) / "data/planet.cfg"), planet);
        } else {
            EXPECT_EQ(e.GetCode(), UpdateResult::InternalError);
            EXPECT_EQ(e.GetFailure().cause, c.cause);
        }
    }

    // A list naming one path twice cannot be staged as it says.
    Restage();
    WriteBytes(PackagePath(entry), MakeZipBytes({{"planet.cfg", planet}}));
    // The same entry twice must fail as an InternalError naming the path, even though its package
    // is sound.
    const auto twice = Extract(FileList{{}, 0, 0, {entry, entry}});
    EXPECT_EQ(twice.GetCode(), UpdateResult::InternalError);
    EXPECT_EQ(twice.GetFailure().cause, "The update list names data/planet.cfg twice.");
}

TEST(ProgramExecutables, TheLauncherTheClientsAndTheUpdater) {
    // An executable is matched by its exact name: at the top level or below any folder for one
    // program, only below bin32 or bin64 for the other, and only below bin32 for the updater. An
    // underscore suffix still matches, while an extension or extra letters do not.
    const std::vector<std::pair<const char*, bool>> cases = {
        {"Trailstarter", true},      {"Trailstarter_beta", true},     {"tools/Trailstarter", true},
        {"Trailstarter.cfg", false}, {"TrailstarterX", false},        {"bin64/Solvenda", true},
        {"bin32/Solvenda", true},    {"bin32/Solvenda_test", true},   {"bin64\\Solvenda", true},
        {"Solvenda", false},         {"data/Solvenda", false},        {"bin64/Solvenda.pdb", false},
        {"bin64/SolvendaX", false},  {"bin32/SolvendaUpdater", true}, {"bin64/SolvendaUpdater", false},
        {"bin64/data.pak", false},
    };
    for (const auto& [path, executable] : cases)
        EXPECT_EQ(UpdateManager::IsProgramExecutable(path), executable) << path;
}

// An entry without a Unix mode is staged (and so installed) with the installed file's mode, or
// 0644, or 0755 for the program's executables; the staged updater is always executable.
TEST_F(ExtractDownloadsTest, EntriesWithoutAUnixModeKeepTheInstalledModeOrTakeTheProgramsOne) {
    struct Case {
        const char* path;
        mode_t installed;  // 0: no installed file
        std::uint8_t madeBy;
        std::uint32_t unixMode;  // recorded mode when made on Unix
        mode_t staged;
    };
    const std::vector<Case> cases = {
        {"bin64/Solvenda", 0, 0, 0, 0755},
        {"bin32/Solvenda_beta", 0, 0, 0, 0755},
        {"Trailstarter_beta", 0, 0, 0, 0755},
        {"data/new.dll", 0, 0, 0, 0644},
        {"data/kept.dll", 0640, 0, 0, 0640},
        {"bin64/Solvenda", 0700, 0, 0, 0700},
        {"bin64/Solvenda", 0, 3, 0, 0755},
        {"bin32/SolvendaUpdater", 0, 0, 0, 0755},
        {"bin32/SolvendaUpdater", 0644, 0, 0, 0755},
        {"bin32/SolvendaUpdater", 0755, 3, S_IFREG | 0644, 0755},
        {"data/script.sh", 0, 3, S_IFREG | 0755, 0755},
    };
    // A fixed umask of 022 makes the staged modes predictable; the old mask is restored after the
    // loop.
    const mode_t mask = ::umask(022);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " installed " + std::to_string(c.installed) + " made by " +
                     std::to_string(c.madeBy));
        Restage();
        fs::remove_all(folders_.client);
        const std::string content = std::string("new ") + c.path;
        if (c.installed != 0) {
            // A file already installed at the entry's path gives its mode to an entry that records
            // none.
            dir_.Write("client/" + std::string(c.path), "old");
            ASSERT_EQ(::chmod((dir_ / "client" / c.path).c_str(), c.installed), 0);
        }
        const FileListEntry entry = Entry(c.path, content);
        // Made on Unix, the entry carries the case's mode in the upper 16 bits. Otherwise the
        // attributes carry no Unix mode, so the extractor must choose one.
        Vel::Test::ZipBytesEntry packed{GetFileName(c.path), content, c.madeBy,
                                        c.madeBy == 3 ? c.unixMode << 16 : 0x20};
        WriteBytes(PackagePath(entry), Vel::Test::MakeZipBytes({packed}));
        const auto e = Extract(FileList{{}, 0, 0, {entry}});
        ASSERT_EQ(e.GetCode(), UpdateResult::Done) << e.GetFailure().cause;
        struct stat st {};
        ASSERT_EQ(::stat((fs::path(folders_.update) / c.path).c_str(), &st), 0);
        // Only the permission bits are compared. The cases show that the updater ends up 0755 even
        // when installed at 0644 or packed at 0644.
        EXPECT_EQ(st.st_mode & 07777, c.staged);
    }
    ::umask(mask);
}

// The disk of the temporary folder fills while the packages are unpacked: result 5 naming the
// folder, that its disk is full and the room the rest of the unpacking needs; another
// failure of the file system names the path and the system's text.
class FullDisk final : public Vel::Platform::FileDurability {
public:
    // Lets room bytes through in total. After that every write fails with error and sets errno to
    // it.
    FullDisk(std::size_t room, int error) : room_(room), error_(error) {}
    ssize_t Write(int fd, const void* data, size_t length) override {
        if (room_ == 0) {
            errno = error_;
            return -1;
        }
        // A write larger than the remaining room is cut short and returns fewer bytes. The writer
        // must then try again for the rest and so hits the failure.
        const std::size_t n = std::min(length, room_);
        room_ -= n;
        return FileDurability::Write(fd, data, n);
    }

private:
    std::size_t room_;
    int error_;
};

TEST_F(ExtractDownloadsTest, AFullDiskNamesTheTemporaryFolderAndTheRoomNeeded) {
    FileList list;
    // The three packages hold 1000, 3000 and 500 bytes, 4500 in all, and are staged in this order.
    for (const auto& [path, size] : {std::pair{"a.bin", 1000}, {"data/b.bin", 3000}, {"data/c.bin", 500}}) {
        const std::string content(static_cast<std::size_t>(size), 'n');
        list.files.push_back(Entry(path, content));
        WriteBytes(PackagePath(list.files.back()), Vel::Test::MakeZipBytes({{GetFileName(path), content}}));
    }
    // Worked: of the 1500 bytes of room, a.bin takes 1000 and b.bin gets 500 before the next write
    // fails. The room needed is b.bin's whole 3000 plus c.bin's 500, so 3500.
    const std::string full = "The disk of the temporary folder " + (dir_ / "tmp/").string() +
                             " is full: unpacking the update needs " + FormatByteSize(3500) + " more there.";
    struct Case {
        int error;
        std::string cause;
    };
    const std::vector<Case> cases = {
        {ENOSPC, full},
        {EDQUOT, full},
        {EIO, "The update could not be unpacked to " + (fs::path(folders_.update) / "data/b.bin").string() + ": " +
                  SystemErrorText(EIO)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        Restage();
        // A fresh FullDisk for each case, so every case starts with the full 1500 bytes of room.
        FullDisk disk(1500, c.error);
        // Installs disk as the file writer for the rest of this loop pass.
        const Vel::Platform::ScopedFileDurability scoped(disk);
        const auto e = Extract(list);
        EXPECT_EQ(e.GetCode(), UpdateResult::ExtractError);
        EXPECT_EQ(e.GetFailure().cause, c.cause);
    }
}

}  // namespace
