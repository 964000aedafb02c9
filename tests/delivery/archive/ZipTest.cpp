#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "delivery/archive/Deflate.h"
#include "delivery/descriptors/FileDescriptors.h"
#include "delivery/jobs/ThreadJob.h"
#include "delivery/archive/Zip.h"
#include "foundation/data/Crc32.h"
#include "foundation/core/Exception.h"
#include "platform/FileDurability.h"
#include "tests/support/PlantedLinks.h"
#include "tests/support/TempDir.h"
#include "tests/support/ZipBytes.h"

using Vel::Zip;
using Vel::ZipEntry;
using Vel::Test::ReadFile;
using Vel::Test::TempDir;

namespace {

constexpr unsigned kRead = 0;
constexpr unsigned kWrite = Vel::kZipWritable;

void Put16(std::string& s, std::size_t at, std::uint16_t v) {
    s[at] = static_cast<char>(v);
    s[at + 1] = static_cast<char>(v >> 8);
}
void Put32(std::string& s, std::size_t at, std::uint32_t v) {
    for (int k = 0; k < 4; ++k) s[at + k] = static_cast<char>(v >> (8 * k));
}
std::uint32_t Get32(const std::string& s, std::size_t at) {
    std::uint32_t v = 0;
    for (int k = 3; k >= 0; --k) v = v << 8 | static_cast<std::uint8_t>(s[at + k]);
    return v;
}

// A stored entry placed by hand: its local header at offset, followed by its name, localExtra
// bytes of extra field and the data.
struct Placed {
    std::uint32_t offset;
    std::string name;
    std::string data;
    std::uint16_t localExtra = 0;
    std::uint16_t centralExtra = 0;
};

// An extra field of the given length: one block of an id no reader knows (which readers skip)
// when there is room for its header, else filler.
std::string ExtraField(std::uint16_t length) {
    std::string field(length, 'x');
    if (length < 4) return field;
    Put16(field, 0, 0x5A54);
    Put16(field, 2, static_cast<std::uint16_t>(length - 4));
    std::fill(field.begin() + 4, field.end(), '\0');
    return field;
}

// An archive image with the entries where they are asked to be, the directory right after the
// last one and an end record followed by `comment` bytes.
std::string Build(const std::vector<Placed>& entries, std::size_t comment = 0) {
    std::string file;
    std::string directory;
    for (const auto& e : entries) {
        const std::size_t end = e.offset + 30 + e.name.size() + e.localExtra + e.data.size();
        if (file.size() < end) file.resize(end, '\0');
        std::string local(30, '\0');
        Put32(local, 0, 0x04034b50);
        Put32(local, 14, Crc32(e.data.data(), e.data.size()));
        Put32(local, 18, static_cast<std::uint32_t>(e.data.size()));
        Put32(local, 22, static_cast<std::uint32_t>(e.data.size()));
        Put16(local, 26, static_cast<std::uint16_t>(e.name.size()));
        Put16(local, 28, e.localExtra);
        local += e.name + ExtraField(e.localExtra) + e.data;
        file.replace(e.offset, local.size(), local);
        std::string central(46, '\0');
        Put32(central, 0, 0x02014b50);
        Put32(central, 16, Crc32(e.data.data(), e.data.size()));
        Put32(central, 20, static_cast<std::uint32_t>(e.data.size()));
        Put32(central, 24, static_cast<std::uint32_t>(e.data.size()));
        Put16(central, 28, static_cast<std::uint16_t>(e.name.size()));
        Put16(central, 30, e.centralExtra);
        Put32(central, 42, e.offset);
        directory += central + e.name + ExtraField(e.centralExtra);
    }
    std::string record(22, '\0');
    Put32(record, 0, 0x06054b50);
    Put16(record, 8, static_cast<std::uint16_t>(entries.size()));
    Put16(record, 10, static_cast<std::uint16_t>(entries.size()));
    Put32(record, 12, static_cast<std::uint32_t>(directory.size()));
    Put32(record, 16, static_cast<std::uint32_t>(file.size()));
    Put16(record, 20, static_cast<std::uint16_t>(comment));
    return file + directory + record + std::string(comment, 'c');
}

std::string Content(int k, std::size_t size) {
    std::string s(size, '\0');
    std::mt19937 rng(static_cast<unsigned>(k));
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

void Add(Zip& zip, const std::string& name, const std::string& data) {
    zip.AddEntry(name, 0, Crc32(data.data(), data.size()), static_cast<std::uint32_t>(data.size()),
                 static_cast<std::uint32_t>(data.size()), data.data(), static_cast<std::uint32_t>(data.size()));
}

std::string Read(Zip& zip, const std::string& name) {
    ZipEntry e;
    if (!zip.GetEntryInfo(name, e)) return "<missing>";
    const auto s = zip.ReadEntry(e);
    return std::string(reinterpret_cast<const char*>(s->GetData()), s->GetSize());
}

std::uint32_t OffsetOf(Zip& zip, const std::string& name) {
    ZipEntry e;
    EXPECT_TRUE(zip.GetEntryInfo(name, e)) << name;
    return e.localHeaderOffset;
}

std::string Bytes(const VelMemoryStream& s) {
    return std::string(reinterpret_cast<const char*>(s.GetData()), s.GetSize());
}

bool HaveTool(const char* name) {
    return std::system((std::string("command -v ") + name + " >/dev/null").c_str()) == 0;
}

}  // namespace

TEST(Zip, EntriesSurviveAFlushAndTheirRecordsAreAsWritten) {
    TempDir dir;
    const std::string path = (dir / "a.pak").string();
    {
        Zip zip(path, kWrite);
        Add(zip, "planets/alpha/one.dds", "first");
        Add(zip, "two", std::string(5000, 'b'));
        zip.AddEntry("three", 8, 0x12345678, 3, 99, "xyz", 3);
        EXPECT_THROW(zip.AddEntry("bad", 0, 0, 4, 4, "abc", 3), Vel::Exception);  // length != stored size
        EXPECT_TRUE(zip.IsModified());
    }
    EXPECT_FALSE(std::filesystem::exists(Zip::MarkerPath(path)));
    Zip zip(path, kRead);
    EXPECT_EQ(Read(zip, "planets/alpha/one.dds"), "first");
    EXPECT_EQ(Read(zip, "two"), std::string(5000, 'b'));
    ZipEntry e;
    ASSERT_TRUE(zip.GetEntryInfo("three", e));
    EXPECT_EQ(e.method, 8);
    EXPECT_EQ(e.crc32, 0x12345678u);
    EXPECT_EQ(e.compressedSize, 3u);
    EXPECT_EQ(e.uncompressedSize, 99u);
    EXPECT_FALSE(zip.GetEntryInfo("Two", e));  // names are case-sensitive
    EXPECT_EQ(zip.GetEntries().size(), 3u);
    EXPECT_THROW(Add(zip, "x", "y"), Vel::Exception);  // read-only
    EXPECT_THROW(zip.RemoveEntry("two"), Vel::Exception);

    // The file is a zip any tool reads: stored entries with their CRC-32.
    if (HaveTool("unzip")) {
        TempDir other;
        const std::string plain = (other / "plain.zip").string();
        {
            Zip z(plain, kWrite);
            Add(z, "dir/file.txt", "hello\n");
            Add(z, "other.bin", Content(1, 3000));
        }
        EXPECT_EQ(std::system(("unzip -tqq " + plain + " >/dev/null").c_str()), 0);
    }
}

TEST(Zip, EmptyArchivesAreDeleted) {
    TempDir dir;
    const std::string path = (dir / "a.pak").string();
    { Zip zip(path, kWrite); }
    EXPECT_FALSE(std::filesystem::exists(path));
    {
        Zip zip(path, kWrite);
        Add(zip, "x", "1");
    }
    EXPECT_TRUE(std::filesystem::exists(path));
    {
        Zip zip(path, kWrite);
        zip.RemoveEntry("x");
        EXPECT_THROW(zip.RemoveEntry("x"), Vel::Exception);
    }
    EXPECT_FALSE(std::filesystem::exists(path));
    // Read-only on a missing file: an empty archive in memory, nothing created.
    { Zip zip(path, kRead); }
    EXPECT_FALSE(std::filesystem::exists(path));
    // Another tool's archive without entries (an end record alone) stays read-only, and goes
    // once opened writable.
    const std::string alone = dir.Write("alone.pak", Vel::Test::MakeZipBytes({})).string();
    { Zip zip(alone, kRead | Vel::kZipCheckOffsets); }
    EXPECT_TRUE(std::filesystem::exists(alone));
    { Zip zip(alone, kWrite); }
    EXPECT_FALSE(std::filesystem::exists(alone));
}

// Links planted under an archive's or its marker's name: nothing is made at their targets and
// no target's bytes change; a writable archive takes the name, the link removed.
TEST(Zip, NothingIsReadOrWrittenThroughALinkUnderTheName) {
    TempDir dir;
    TempDir elsewhere;
    const std::string victim = (elsewhere / "victim.pak").string();
    {
        Zip zip(victim, kWrite);
        Add(zip, "their", "bytes");
    }
    const std::string before = ReadFile(victim);
    const std::string folder = dir.Path().string() + "/";
    auto plant = [](const std::string& target, const std::string& link) {
        ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0) << link;
    };
    auto isLink = [](const std::string& path) {
        struct stat st;
        return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
    };

    plant(victim, folder + "terra_alpha_01.pak");
    plant(elsewhere.Path().string() + "/made-02", folder + "terra_alpha_02.pak");
    plant(elsewhere.Path().string() + "/made-03", folder + "terra_alpha_03.pak");
    plant(elsewhere.Path().string() + "/made-marker", Zip::MarkerPath(folder + "terra_alpha_03.pak"));
    {
        Zip readOnly(folder + "terra_alpha_01.pak", kRead);
        EXPECT_EQ(readOnly.GetEntryCount(), 0u);
    }
    for (int n = 1; n <= 3; ++n) {
        const std::string path = folder + "terra_alpha_0" + std::to_string(n) + ".pak";
        SCOPED_TRACE(path);
        {
            Zip zip(path, kWrite);
            EXPECT_EQ(zip.GetEntryCount(), 0u);
            Add(zip, "ours", "new");
        }
        EXPECT_FALSE(isLink(path));
        Zip again(path, kRead);
        EXPECT_EQ(again.GetEntryCount(), 1u);
    }
    EXPECT_FALSE(std::filesystem::exists(elsewhere / "made-02"));
    EXPECT_FALSE(std::filesystem::exists(elsewhere / "made-03"));
    EXPECT_FALSE(std::filesystem::exists(elsewhere / "made-marker"));
    EXPECT_EQ(ReadFile(victim), before);
}

// A link planted in place of a folder between the shared folder and an archive (another
// player's, pointing at a folder that holds an archive of the same name): a new archive, the
// marker of the first change, a read-only open and the removal of an emptied archive neither
// make, write, read nor remove anything there; the first three fail with the file error. The
// chosen folder above the shared folder is itself a link, and without a planted link all of it
// works.
TEST(Zip, NothingIsMadeOrWrittenThroughALinkInPlaceOfAFolder) {
    TempDir dir;
    namespace fs = std::filesystem;
    dir.Write("disk/public_users_data/dynamic_content/terra/notes.txt", "ours");
    Vel::Test::PlantForeignLink(dir / "disk", dir / "chosen");
    const std::string shared = (dir / "chosen").string() + "/public_users_data/";
    const Vel::Test::ScopedSharedFolder published(shared);
    const std::string folder = shared + "dynamic_content/terra/";
    const fs::path real = dir / "disk/public_users_data/dynamic_content/terra";
    const fs::path victim = dir / "victim";
    for (const std::string at : {"terra_01.pak", "terra/terra_01.pak"}) {
        fs::create_directories((victim / at).parent_path());
        Zip theirs((victim / at).string(), kWrite);
        Add(theirs, "their", "bytes");
    }
    dir.Write("victim/notes.txt", "keep");
    const auto victimBefore = Vel::Test::Snapshot(victim);
    const auto ours = [&] {
        Zip zip(folder + "terra_01.pak", kWrite);
        if (zip.GetEntryCount() == 0) Add(zip, "ours", "our bytes");
    };

    struct Operation {
        const char* name;
        bool fails;  // with the file error; else it passes over
        std::function<void(const std::function<void()>& plant)> run;
    };
    const Operation operations[] = {
        {"a new archive", true,
         [&](const auto& plant) {
             plant();
             Zip zip(folder + "terra_02.pak", kWrite);
             Add(zip, "new", "bytes");
         }},
        {"the marker of the first change", true,
         [&](const auto& plant) {
             Zip zip(folder + "terra_01.pak", kWrite);
             plant();
             Add(zip, "more", "bytes");
             // Looked at before the flush would take such a marker away again.
             EXPECT_EQ(Vel::Test::Snapshot(victim), victimBefore);
         }},
        {"a read-only open", true,
         [&](const auto& plant) {
             plant();
             Zip zip(folder + "terra_01.pak", kRead);
             EXPECT_EQ(Read(zip, "ours"), "our bytes");
         }},
        {"the removal of an emptied archive", false,
         [&](const auto& plant) {
             Zip zip(folder + "terra_01.pak", kWrite);
             for (const ZipEntry& e : zip.GetEntries()) zip.RemoveEntry(e.name);
             plant();
             zip.FlushChanges();
         }},
    };
    for (const char* level : {"dynamic_content", "dynamic_content/terra"}) {
        const fs::path planted = dir / "disk/public_users_data" / level;
        const fs::path target = std::string(level) == "dynamic_content" ? victim : victim / "terra";
        for (const Operation& op : operations) {
            SCOPED_TRACE(std::string(level) + " a link: " + op.name);
            ours();
            bool plantedNow = false;
            const auto plant = [&] {
                Vel::Test::SwapForLink(planted, target);
                plantedNow = true;
            };
            try {
                op.run(plant);
                EXPECT_FALSE(op.fails) << "no file error";
                EXPECT_EQ(Vel::Test::Snapshot(victim), victimBefore);
            } catch (const Vel::FileException& e) {
                EXPECT_TRUE(op.fails) << e.GetFileName();
                EXPECT_TRUE(e.GetErrorCode() == ELOOP || e.GetErrorCode() == ENOTDIR) << e.GetErrorCode();
                EXPECT_EQ(Vel::Test::Snapshot(victim), victimBefore);
            }
            ASSERT_TRUE(plantedNow);
            Vel::Test::SwapBack(planted);
        }
    }
    EXPECT_EQ(Vel::Test::Snapshot(victim), victimBefore);

    // No link planted: each of them works below the linked chosen folder.
    for (const Operation& op : operations) {
        SCOPED_TRACE(std::string("no link: ") + op.name);
        ours();
        EXPECT_NO_THROW(op.run([] {}));
    }
    EXPECT_TRUE(fs::exists(real / "terra_02.pak"));
    EXPECT_FALSE(fs::exists(real / "terra_01.pak"));
    EXPECT_FALSE(fs::exists(real / "terra_01.pak.unflushed"));
}

TEST(Zip, HolesAboveThirtyBytesAreReusedFirstFit) {
    // Holes of 30 and 31 bytes between three entries.
    TempDir dir;
    const std::string a(10, 'a'), b(10, 'b'), c(10, 'c');
    const std::uint32_t bOffset = 41 + 30;            // a ends at 41
    const std::uint32_t cOffset = bOffset + 41 + 31;  // b ends at bOffset + 41
    dir.Write("h.pak", Build({{0, "a", a}, {bOffset, "b", b}, {cOffset, "c", c}}));
    const std::string path = (dir / "h.pak").string();
    {
        Zip zip(path, kWrite);
        EXPECT_TRUE(zip.FreeSpaceAtLeast(31));
        EXPECT_FALSE(zip.FreeSpaceAtLeast(32));
        // Room 31 (30 + name 1 + 0 bytes) fills the 31-byte hole exactly.
        Add(zip, "d", "");
        EXPECT_EQ(OffsetOf(zip, "d"), bOffset + 41);
        EXPECT_FALSE(zip.FreeSpaceAtLeast(1));
    }
    Zip zip(path, kRead);
    for (const auto& [name, data] : {std::pair{"a", a}, {"b", b}, {"c", c}, {"d", std::string()}})
        EXPECT_EQ(Read(zip, name), data);
}

TEST(Zip, RemaindersUnderThirtyBytesAreDropped) {
    struct Case {
        std::uint32_t remainder;
        bool listed;
    };
    for (const Case c : {Case{29, false}, Case{30, true}}) {
        TempDir dir;
        // A 100-byte hole after "a"; the new entry takes 100 - remainder bytes of it.
        dir.Write("r.pak", Build({{0, "a", "0123456789"}, {41 + 100, "b", "z"}}));
        const std::string path = (dir / "r.pak").string();
        Zip zip(path, kWrite);
        Add(zip, "n", std::string(100 - c.remainder - 31, 'n'));
        EXPECT_EQ(OffsetOf(zip, "n"), 41u) << c.remainder;
        EXPECT_EQ(zip.FreeSpaceAtLeast(c.remainder), c.listed) << c.remainder;
        EXPECT_EQ(zip.FreeSpaceAtLeast(1), c.listed) << c.remainder;
    }
}

TEST(Zip, FreedSpaceIsReusedOnlyAfterTheNextFlush) {
    TempDir dir;
    const std::string path = (dir / "f.pak").string();
    {
        Zip zip(path, kWrite);
        Add(zip, "a", std::string(200, 'a'));
        Add(zip, "b", std::string(200, 'b'));
    }
    std::uint32_t secondPlace = 0;
    {
        Zip zip(path, kWrite);
        Add(zip, "a", std::string(200, 'A'));  // same size: the old place is still the directory's
        EXPECT_NE(OffsetOf(zip, "a"), 0u);
        secondPlace = OffsetOf(zip, "a");
        EXPECT_TRUE(std::filesystem::exists(Zip::MarkerPath(path)));
    }
    {
        Zip zip(path, kWrite);
        EXPECT_EQ(Read(zip, "a"), std::string(200, 'A'));
        Add(zip, "c", std::string(150, 'c'));  // now the first place is free
        EXPECT_EQ(OffsetOf(zip, "c"), 0u);
        EXPECT_EQ(OffsetOf(zip, "a"), secondPlace);
    }
}

TEST(Zip, EndRecordAndSizesAreBoundedByTheFile) {
    // "b" ends where the directory starts (76); the directory holds 2 x 47 bytes, then the end
    // record: 192 bytes in all.
    const std::string good = Build({{0, "a", "hello"}, {40, "b", "world"}});
    const std::size_t directory = Get32(good, good.size() - 22 + 16);
    ASSERT_EQ(directory, 76u);
    const std::size_t bCentral = directory + 46 + 1;
    auto changed = [&](std::initializer_list<std::pair<std::size_t, std::uint32_t>> puts) {
        std::string s = good;
        for (const auto& [at, value] : puts) Put32(s, at, value);
        return s;
    };
    // Where the corrupt error comes: at the opening, at the read of an entry, or not at all.
    // Only a writable archive, or one opened with offset checks, reads the local headers and
    // sorts the table at the opening; a plain read-only one judges an entry when it is read.
    enum Outcome { kFine, kOnOpen, kOnRead };
    const auto text = [](Outcome o) {
        return o == kFine ? "fine" : o == kOnOpen ? "corrupt on open" : "corrupt on read";
    };
    struct Case {
        const char* what;
        std::string image;
        Outcome read, write, checkOffsets;
    };
    const std::vector<Case> cases = {
        {"untouched: an entry ending exactly at the directory", good, kFine, kFine, kFine},
        {"end record 257 bytes from the end", Build({{0, "a", "hello"}}, 257 - 22), kOnOpen, kOnOpen, kOnOpen},
        {"shorter than an end record", std::string("PK\5\6", 4) + std::string(10, '\0'), kOnOpen, kOnOpen, kOnOpen},
        {"directory larger than the file", changed({{good.size() - 22 + 12, 0x7FFFFFFF}}), kOnOpen, kOnOpen, kOnOpen},
        {"central signature", changed({{directory, 0x12345678}}), kOnOpen, kOnOpen, kOnOpen},
        // The directory's stored size of "a" alone: past the end of the file.
        {"entry larger than the file", changed({{directory + 20, 0xFFFFFF00}}), kOnRead, kOnOpen, kOnOpen},
        {"local size differs", changed({{18, 4}}), kOnRead, kOnOpen, kOnOpen},
        // "b" 20 bytes longer in its local header and in the directory: into the directory,
        // still inside the file.
        {"entry running into the directory", changed({{40 + 18, 25}, {bCentral + 20, 25}}), kOnRead, kOnOpen, kOnOpen},
        // A local extra field of 10 bytes that only the local header of "b" has: its bytes
        // then run into the directory.
        {"local extra running into the directory",
         [&] {
             std::string s = good;
             Put16(s, 40 + 28, 10);
             return s;
         }(),
         kOnRead, kOnOpen, kOnOpen},
        // Both entries at 40, where "b" lies with a name and size that "a" shares: only the
        // sorted table shows the overlap.
        {"overlapping entries", changed({{directory + 42, 40}}), kFine, kOnOpen, kOnOpen},
    };
    const std::pair<const char*, unsigned> modes[] = {
        {"read-only", kRead}, {"writable", kWrite}, {"offset checks", unsigned{Vel::kZipCheckOffsets}}};
    for (const auto& c : cases) {
        const Outcome expected[] = {c.read, c.write, c.checkOffsets};
        for (std::size_t m = 0; m < std::size(modes); ++m) {
            SCOPED_TRACE(std::string(c.what) + ", " + modes[m].first);
            TempDir dir;
            const std::string path = dir.Write("x.pak", c.image).string();
            Outcome got = kOnOpen;
            try {
                Zip zip(path, modes[m].second);
                got = kOnRead;
                for (const auto& e : zip.GetEntries()) zip.ReadEntry(e);
                got = kFine;
            } catch (const Zip::CorruptException& e) {
                EXPECT_EQ(e.GetArchivePath(), path);
            }
            EXPECT_STREQ(text(got), text(expected[m]));
            // A damaged archive is never changed by being looked at.
            EXPECT_EQ(ReadFile(path), c.image);
        }
    }
    // 256 bytes from the end is still found.
    TempDir dir;
    Zip zip(dir.Write("ok.pak", Build({{0, "a", "hello"}}, 256 - 22)).string(), kRead);
    EXPECT_EQ(Read(zip, "a"), "hello");
}

TEST(Zip, ForeignExtraFieldsAreDroppedAndCountInTheExtent) {
    // Local extra fields make each entry 7 bytes longer than its name and data say; the
    // directory's extra fields are not kept.
    TempDir dir;
    const std::string path = dir.Write("e.pak", Build({{0, "a", "alpha", 7, 5}, {100, "b", "beta", 3, 9}})).string();
    {
        Zip zip(path, kWrite);
        EXPECT_EQ(Read(zip, "a"), "alpha");
        // The hole after "a" starts where its extra field and data end (30 + 1 + 7 + 5 = 43).
        Add(zip, "c", std::string(20, 'c'));  // room 51 of the 57 free
        EXPECT_EQ(OffsetOf(zip, "c"), 43u);
        Add(zip, "b", "BETA");
    }
    Zip zip(path, kRead);
    for (const auto& e : zip.GetEntries()) EXPECT_EQ(e.extraLength + e.commentLength, 0) << e.name;
    EXPECT_EQ(Read(zip, "a"), "alpha");
    EXPECT_EQ(Read(zip, "b"), "BETA");
}

TEST(Zip, ArchiveMadeByZipSurvivesAChange) {
    if (!HaveTool("zip") || !HaveTool("unzip")) GTEST_SKIP() << "zip and unzip are not installed";
    TempDir dir;
    dir.Write("src/notes.txt", std::string(3000, 'n'));
    dir.Write("src/data.bin", Content(5, 4000));
    dir.Write("src/keep.txt", "keep me\n");
    const std::string path = (dir / "made.zip").string();
    // zip writes its extended time and Unix id extra fields, and an archive comment.
    const std::string in = "cd " + dir.Path().string() + " && ";
    ASSERT_EQ(std::system((in + "zip -q -r made.zip src && echo 'a comment' | zip -q -z made.zip").c_str()), 0);
    {
        Zip zip(path, kWrite);
        ZipEntry notes;
        ASSERT_TRUE(zip.GetEntryInfo("src/notes.txt", notes));
        EXPECT_EQ(notes.method, 8);
        const auto stored = zip.ReadEntry(notes);
        VelMemoryStream plain;
        InflateRaw(stored->GetData(), stored->GetSize(), plain, notes.uncompressedSize);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(plain.GetData()), plain.GetSize()), std::string(3000, 'n'));
        zip.RemoveEntry("src/notes.txt");
        Add(zip, "src/data.bin", "replaced");
        Add(zip, "src/new.txt", std::string(20, 'w'));
    }
    EXPECT_EQ(std::system(("unzip -tqq " + path + " >/dev/null").c_str()), 0);
    EXPECT_EQ(std::system(("cd " + dir.Path().string() + " && mkdir out && cd out && unzip -qq ../made.zip").c_str()),
              0);
    EXPECT_EQ(ReadFile(dir / "out/src/keep.txt"), "keep me\n");
    EXPECT_EQ(ReadFile(dir / "out/src/data.bin"), "replaced");
    EXPECT_EQ(ReadFile(dir / "out/src/new.txt"), std::string(20, 'w'));
    EXPECT_FALSE(std::filesystem::exists(dir / "out/src/notes.txt"));
}

TEST(Zip, TheEntryCountStopsAt65535) {
    TempDir dir;
    const std::string path = (dir / "many.pak").string();
    {
        Zip zip(path, kWrite);
        char name[16];
        for (int k = 0; k < 65535; ++k) {
            std::snprintf(name, sizeof name, "%05d", k);
            zip.AddEntry(name, 0, 0, 0, 0, "", 0);
        }
        EXPECT_THROW(zip.AddEntry("one more", 0, 0, 0, 0, "", 0), Vel::Exception);
        Add(zip, "00007", "replacing still works");
    }
    Zip zip(path, kRead);
    EXPECT_EQ(zip.GetEntries().size(), 65535u);
    EXPECT_EQ(Read(zip, "00007"), "replacing still works");
}

TEST(Zip, ABusyArchiveIsAFileErrorNeverCorrupt) {
    TempDir dir;
    const std::string path = (dir / "b.pak").string();
    Zip writer(path, kWrite);
    Add(writer, "x", "1");  // the marker is present now
    for (unsigned mode : {kRead, kWrite, unsigned{Vel::kZipRecover | kWrite}}) {
        try {
            Zip other(path, mode);
            ADD_FAILURE() << "opened a busy archive with mode " << mode;
        } catch (const Zip::CorruptException&) {
            ADD_FAILURE() << "busy reported as corrupt, mode " << mode;
        } catch (const Vel::FileException& e) {
            EXPECT_EQ(e.GetFileName(), path);
        }
    }
    EXPECT_EQ(Read(writer, "x"), "1");
}

// A new archive that another launcher makes, fills and lets go between our look at the name and
// our lock (here: while the link planted under the name is taken away) is opened as it is, never
// cut.
TEST(Zip, ANewArchiveAnotherLauncherMadeMeanwhileIsOpenedNotCut) {
    TempDir dir;
    const std::string path = (dir / "terra_alpha_01.pak").string();
    ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), path.c_str()), 0);
    struct OtherLauncher : Vel::Platform::FileDurability {
        std::string path;
        bool made = false;
        int UnlinkAt(int folder, const char* name) override {
            const int r = FileDurability::UnlinkAt(folder, name);
            if (!made && path.ends_with(std::string("/") + name)) {
                made = true;
                Zip other(path, kWrite);
                Add(other, "theirs", "their bytes");
            }
            return r;
        }
    } other;
    other.path = path;
    {
        const Vel::Platform::ScopedFileDurability meanwhile(other);
        Zip zip(path, kWrite);
        Add(zip, "ours", "our bytes");
    }
    ASSERT_TRUE(other.made) << "the link was not taken away";
    Zip zip(path, kRead);
    EXPECT_EQ(Read(zip, "theirs"), "their bytes");
    EXPECT_EQ(Read(zip, "ours"), "our bytes");
}

// Players who share the content folder through a group: what one makes the others can write
// when the umask lets them, whatever the archive's mode was before; an archive changed or
// compacted in place keeps the mode and group it had.
TEST(Zip, NewFilesFollowTheUmaskAndChangedArchivesKeepTheirModeAndGroup) {
    TempDir dir;
    const bool root = ::geteuid() == 0;
    const gid_t group = root ? 4242 : ::getegid();
    const std::string folder = (dir / "shared").string();
    ASSERT_EQ(::mkdir(folder.c_str(), 0777), 0);
    if (root) {
        ASSERT_EQ(::chown(folder.c_str(), 0, group), 0);
    }
    ASSERT_EQ(::chmod(folder.c_str(), 02775), 0);
    struct UmaskRestore {
        mode_t old = ::umask(0);
        ~UmaskRestore() { ::umask(old); }
    } restore;
    for (const mode_t mask : {mode_t{002}, mode_t{022}}) {
        SCOPED_TRACE(mask);
        ::umask(mask);
        const std::string path = folder + "/terra_alpha_0" + std::to_string(mask) + ".pak";
        struct stat st {};
        {
            Zip zip(path, kWrite);
            Add(zip, "a", Content(1, 500));
            ASSERT_EQ(::stat(Zip::MarkerPath(path).c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0666 & ~mask) << "marker";
        }
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0666 & ~mask);
        EXPECT_EQ(st.st_gid, group);
    }

    // Another mode and group than a new file would get: a change and a compaction keep both.
    ::umask(022);
    const std::string path = folder + "/terra_alpha_09.pak";
    {
        Zip zip(path, kWrite);
        for (int k = 0; k < 6; ++k) Add(zip, "e" + std::to_string(k), Content(k, 400));
    }
    const gid_t other = root ? 4343 : ::getegid();
    if (root) {
        ASSERT_EQ(::chown(path.c_str(), 0, other), 0);
    }
    ASSERT_EQ(::chmod(path.c_str(), 0660), 0);
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    {
        Zip zip(path, kWrite);
        zip.RemoveEntry("e1");
        zip.RemoveEntry("e3");
    }
    {
        Zip zip(path, kWrite);
        ASSERT_TRUE(zip.FreeSpaceAtLeast(1));
        zip.Compact(nullptr);
    }
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & 07777, 0660u);
    EXPECT_EQ(after.st_gid, other);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_LT(after.st_size, before.st_size);
    Zip zip(path, kRead);
    for (int k : {0, 2, 4, 5}) EXPECT_EQ(Read(zip, "e" + std::to_string(k)), Content(k, 400));
}

TEST(Zip, CopyEntryFromKeepsTheStoredFormAndLocksBothWays) {
    TempDir dir;
    const std::string a = (dir / "a.pak").string(), b = (dir / "b.pak").string();
    {
        Zip src(a, kWrite);
        src.AddEntry("e", 2, 0xABCDEF01, 4, 40, "\x01\x02\x03\x04", 4);
    }
    Zip src(a, kRead);
    Zip dst(b, kWrite);
    ZipEntry e;
    ASSERT_TRUE(src.GetEntryInfo("e", e));
    dst.CopyEntryFrom(src, e, "copy");
    ZipEntry c;
    ASSERT_TRUE(dst.GetEntryInfo("copy", c));
    EXPECT_EQ(c.method, 2);
    EXPECT_EQ(c.crc32, 0xABCDEF01u);
    EXPECT_EQ(c.uncompressedSize, 40u);
    EXPECT_EQ(Read(dst, "copy"), "\x01\x02\x03\x04");
}

TEST(Zip, ModeUpgradeFlushesAndReopensForWriting) {
    TempDir dir;
    const std::string path = (dir / "m.pak").string();
    {
        Zip zip(path, kWrite);
        Add(zip, "a", "1");
    }
    Zip zip(path, kRead);
    EXPECT_THROW(Add(zip, "b", "2"), Vel::Exception);
    zip.SetMode(kWrite);
    EXPECT_EQ(zip.GetMode() & kWrite, kWrite);
    Add(zip, "b", "2");
    zip.SetMode(kRead);  // ignored
    Add(zip, "c", "3");
    EXPECT_EQ(Read(zip, "a"), "1");
}

namespace {

// Publishes descriptors for the given names through a table in dir.
void Describe(const TempDir& dir, const std::vector<std::pair<std::string, Vel::ContentFileInfo>>& records) {
    VelMemoryStream s;
    s.WriteUInt16(1);
    s.WriteCompactLength(static_cast<std::uint32_t>(records.size()));
    for (const auto& [name, d] : records) {
        s.WriteCompactLength(static_cast<std::uint32_t>(name.size()));
        s.Write(name.data(), static_cast<std::uint32_t>(name.size()));
        for (std::uint32_t v : {d.crc, d.storedCrc, d.size, d.storedSize}) s.WriteUInt32(v);
        s.WriteUInt16(d.compression);
        s.WriteUInt16(d.encryption);
        s.WriteCompactLength(0);
    }
    dir.Write("descs/file_descs/t.xbc", std::string(reinterpret_cast<const char*>(s.GetData()), s.GetSize()));
    ASSERT_TRUE(Vel::LoadFileDescriptors((dir / "descs").string()));
}

Vel::ContentFileInfo StoredInfo(const std::string& data) {
    const auto crc = Crc32(data.data(), data.size());
    const auto n = static_cast<std::uint32_t>(data.size());
    return {crc, crc, n, n, 0, 0, "1"};
}

std::string Deflated(const std::string& text, int level) {
    VelMemoryStream packed;
    DeflateRaw(text.data(), static_cast<std::uint32_t>(text.size()), packed, level);
    return std::string(reinterpret_cast<const char*>(packed.GetData()), packed.GetSize());
}

void Flip(const std::string& path, std::uint64_t at) {
    FILE* f = std::fopen(path.c_str(), "r+b");
    std::fseek(f, static_cast<long>(at), SEEK_SET);
    const int c = std::fgetc(f);
    std::fseek(f, static_cast<long>(at), SEEK_SET);
    std::fputc(c ^ 0x5A, f);
    std::fclose(f);
}

}  // namespace

TEST(Zip, VerifyJudgesStoredBytesByTheirDescriptor) {
    TempDir dir;
    const std::string path = (dir / "v.pak").string();
    std::string text;
    for (int k = 0; k < 400; ++k) text += "terrain tile " + std::to_string(k % 13) + "\n";
    const auto textCrc = Crc32(text.data(), text.size());
    const auto n = static_cast<std::uint32_t>(text.size());
    const std::string best = Deflated(text, 9), fast = Deflated(text, 1);
    ASSERT_NE(best, fast);
    Vel::ContentFileInfo packedInfo{
        textCrc, Crc32(best.data(), best.size()), n, static_cast<std::uint32_t>(best.size()), 1, 0, "1"};
    {
        Zip zip(path, kWrite);
        Add(zip, "good", "fine");
        Add(zip, "bad", "damaged soon");
        Add(zip, "newer", "an older version, damaged soon");
        Add(zip, "other form", "stored here, deflated in the tables, damaged soon");
        Add(zip, "undescribed", "no table names it");
        // Deflated at another level: decodes to the content, but not to the stored CRC-32.
        zip.AddEntry("recoded", 8, textCrc, static_cast<std::uint32_t>(fast.size()), n, fast.data(),
                     static_cast<std::uint32_t>(fast.size()));
        const std::string junk(64, 'j');
        zip.AddEntry("hopeless", 2, textCrc, 64, n, junk.data(), 64);
    }
    Vel::ContentFileInfo otherForm = StoredInfo("stored here, deflated in the tables, damaged soon");
    otherForm.compression = 1;
    Describe(dir, {{"good", StoredInfo("fine")},
                   {"bad", StoredInfo("damaged soon")},
                   {"newer", StoredInfo("the newer version")},
                   {"other form", otherForm},
                   {"recoded", packedInfo},
                   {"hopeless", {textCrc, 1, n, 64, 1, 1, "1"}}});
    {
        Zip zip(path, kRead);
        for (const char* name : {"bad", "newer", "other form"})
            Flip(path, OffsetOf(zip, name) + 30 + std::strlen(name) + 2);
    }

    Zip zip(path, kWrite);
    EXPECT_NO_THROW(zip.Verify(Vel::kZipCheckLocalHeaders, {}, {}));
    EXPECT_THROW(zip.Verify(Vel::kZipCheckCrc, {}, {}), Zip::CorruptException);
    std::vector<std::string> reported;
    const auto report = [&](const std::string& name) { reported.push_back(name); };
    // Stopped at once, by the progress function or the job: nothing is removed.
    zip.Verify(
        Vel::kZipCheckCrc | Vel::kZipRemoveBad, [](std::size_t) { return false; }, report);
    auto aborted = std::make_shared<Vel::ThreadJob>();
    aborted->Abort();
    zip.Verify(Vel::kZipCheckCrc | Vel::kZipRemoveBad, {}, report, aborted);
    EXPECT_TRUE(reported.empty());
    EXPECT_EQ(zip.GetEntries().size(), 7u);

    zip.Verify(Vel::kZipCheckCrc | Vel::kZipRemoveBad, {}, report);
    EXPECT_EQ(reported, (std::vector<std::string>{"bad", "undescribed", "hopeless"}));
    for (const char* name : {"bad", "undescribed", "hopeless"}) EXPECT_EQ(Read(zip, name), "<missing>") << name;
    EXPECT_EQ(Read(zip, "good"), "fine");
    EXPECT_EQ(Read(zip, "recoded"), best);  // repaired in place of the other coding
    EXPECT_NE(Read(zip, "newer"), "<missing>");
    EXPECT_NE(Read(zip, "other form"), "<missing>");
    EXPECT_NO_THROW(zip.Verify(Vel::kZipCheckCrc, {}, {}));
}

TEST(Zip, VerifyRemovesABadDuplicateByItsPlace) {
    TempDir dir;
    const std::string path = (dir / "d.pak").string();
    const std::string data = Content(1, 200);
    dir.Write("d.pak", Build({{0, "dup", data}, {300, "dup", data}}));
    Flip(path, 300 + 30 + 3 + 10);  // the second copy
    Describe(dir, {{"dup", StoredInfo(data)}});
    Zip zip(path, kWrite);
    zip.Verify(Vel::kZipCheckCrc | Vel::kZipRemoveBad, {}, {});
    ASSERT_EQ(zip.GetEntries().size(), 1u);
    EXPECT_EQ(zip.GetEntries()[0].localHeaderOffset, 0u);
    EXPECT_EQ(Read(zip, "dup"), data);
}

TEST(Zip, RecoverRebuildsALostDirectoryFromTheLocalHeaders) {
    TempDir dir;
    const std::string path = (dir / "r.pak").string();
    {
        Zip zip(path, kWrite);
        for (int k = 0; k < 5; ++k) Add(zip, "e" + std::to_string(k), Content(k, 500 + 100 * k));
    }
    // Cut the directory away, then add a header claiming more than an archive may hold.
    std::string image = ReadFile(path);
    const std::size_t directory = Get32(image, image.size() - 22 + 16);
    image.resize(directory);
    std::string huge(30, '\0');
    Put32(huge, 0, 0x04034b50);
    Put32(huge, 18, 128'000'001);
    Put16(huge, 26, 1);
    dir.Write("r.pak", image + huge + "h");

    EXPECT_THROW(Zip(path, kRead), Zip::CorruptException);
    {
        Zip zip(path, Vel::kZipRecover);
        EXPECT_EQ(zip.GetEntries().size(), 5u);
        for (int k = 0; k < 5; ++k) EXPECT_EQ(Read(zip, "e" + std::to_string(k)), Content(k, 500 + 100 * k));
        EXPECT_THROW(Add(zip, "x", "y"), Vel::Exception);  // still read-only as asked
    }
    Zip again(path, kRead);  // the rebuilt directory was written
    EXPECT_EQ(again.GetEntries().size(), 5u);
    EXPECT_EQ(static_cast<std::size_t>(std::filesystem::file_size(path)), directory + 5 * 46 + 10 + 22);
}

TEST(Zip, CompactionClosesTheGapsAndKeepsTheBytes) {
    TempDir dir;
    const std::string path = (dir / "c.pak").string();
    {
        Zip zip(path, kWrite);
        for (int k = 0; k < 8; ++k) Add(zip, "e" + std::to_string(k), Content(k, 300 + 50 * k));
    }
    {
        Zip zip(path, kWrite);
        zip.RemoveEntry("e1");
        zip.RemoveEntry("e4");
        Add(zip, "e6", Content(60, 100));
    }
    std::uint64_t before = std::filesystem::file_size(path);
    {
        Zip zip(path, kWrite);
        EXPECT_TRUE(zip.FreeSpaceAtLeast(1));
        zip.Compact(nullptr);
        EXPECT_FALSE(zip.FreeSpaceAtLeast(1));
    }
    EXPECT_LT(std::filesystem::file_size(path), before);
    Zip zip(path, Vel::kZipCheckOffsets | kWrite);
    EXPECT_FALSE(zip.FreeSpaceAtLeast(1));
    std::uint64_t end = 0;
    for (const auto& e : zip.GetEntries()) {
        EXPECT_EQ(e.localHeaderOffset, end) << e.name;
        end = e.End();
    }
    for (int k : {0, 2, 3, 5, 7}) EXPECT_EQ(Read(zip, "e" + std::to_string(k)), Content(k, 300 + 50 * k));
    EXPECT_EQ(Read(zip, "e6"), Content(60, 100));
    EXPECT_EQ(zip.GetEntries().size(), 6u);
}

// Entries of another tool carry a local extra field, which the compaction drops as it moves
// them: each one moved is shorter by its extra, and the next follows it without a hole.
TEST(Zip, CompactionLeavesNoHoleWhereAMovedEntryLostItsExtraField) {
    TempDir dir;
    const std::string path = (dir / "x.pak").string();
    // "a" stays where it is with its extra field; "b" moves into a place overlapping its old
    // one (so it is parked first), "c" into one below it; "d" has no extra field.
    const std::vector<Placed> placed = {{0, "a", Content(1, 100), 28},
                                        {170, "b", Content(2, 300), 28},
                                        {1000, "c", Content(3, 50), 28},
                                        {1200, "d", Content(4, 40)}};
    dir.Write("x.pak", Build(placed));
    {
        Zip zip(path, kWrite);
        zip.Compact(nullptr);
    }
    const std::string image = ReadFile(path);
    Zip zip(path, kWrite | Vel::kZipCheckOffsets);
    const auto entries = zip.GetEntries();
    ASSERT_EQ(entries.size(), placed.size());
    const std::uint32_t expected[] = {0, 30 + 1 + 28 + 100, 159 + 30 + 1 + 300, 490 + 30 + 1 + 50};
    std::uint64_t end = 0;
    for (std::size_t k = 0; k < entries.size(); ++k) {
        EXPECT_EQ(entries[k].name, placed[k].name);
        EXPECT_EQ(entries[k].localHeaderOffset, expected[k]) << entries[k].name;
        EXPECT_EQ(Bytes(*zip.ReadEntry(entries[k])), placed[k].data) << entries[k].name;
        end = entries[k].End();
    }
    // The directory follows the last entry, and the end record the directory.
    EXPECT_EQ(end, 571u + 30 + 1 + 40);
    EXPECT_EQ(Get32(image, image.size() - 22 + 16), end);
    EXPECT_EQ(image.size(), end + 4 * (46 + 1) + 22);
    EXPECT_FALSE(zip.FreeSpaceAtLeast(1));
    if (HaveTool("unzip")) {
        EXPECT_EQ(std::system(("unzip -tqq " + path + " >/dev/null").c_str()), 0);
    }
    // zipdetails walks the records one after another and warns at a hole between them.
    if (HaveTool("zipdetails")) {
        EXPECT_NE(std::system(("zipdetails " + path + " 2>&1 | grep -qi 'not found'").c_str()), 0);
    }
}

TEST(Zip, RecoveryScanInputs) {
    // The local headers and data of three good entries, without any directory.
    const std::vector<Placed> good = {
        {0, "g0", Content(10, 700)}, {800, "g1", Content(11, 90)}, {990, "g2", Content(12, 400)}};
    std::string entries = Build(good);
    entries.resize(990 + 30 + 2 + 400);
    auto header = [](std::uint32_t size, std::uint16_t nameLength) {
        std::string h(30, '\0');
        Put32(h, 0, 0x04034b50);
        Put32(h, 18, size);
        Put16(h, 26, nameLength);
        return h;
    };
    // A stored entry whose data holds a local header claiming the bytes behind it.
    std::string nested = "lead" + header(2000, 3) + "bad" + std::string(50, 'n');
    const auto nestedEntry = Build({{0, "nest", nested}});
    struct Case {
        const char* what;
        std::string image;
        std::vector<std::string> names;
    } cases[] = {
        {"a truncated last header", entries + header(5, 1).substr(0, 17), {"g0", "g1", "g2"}},
        {"a huge size before them", header(128'000'001, 1) + "h" + entries, {"g0", "g1", "g2"}},
        {"a size past the end before them", header(1'000'000, 1) + "h" + entries, {"g0", "g1", "g2"}},
        {"a name past the end", entries + header(0, 500) + "n", {"g0", "g1", "g2"}},
        {"a header inside stored data",
         nestedEntry.substr(0, 30 + 4 + nested.size()) + entries,
         {"nest", "g0", "g1", "g2"}},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const std::string path = (dir / "r.pak").string();
        dir.Write("r.pak", c.image);
        Zip zip(path, Vel::kZipRecover | kWrite);
        std::vector<std::string> names;
        for (const auto& e : zip.GetEntries()) names.push_back(e.name);
        EXPECT_EQ(names, c.names) << c.what;
        for (int k = 0; k < 3; ++k) EXPECT_EQ(Read(zip, good[k].name), good[k].data) << c.what;
        if (c.names.front() == "nest") {
            EXPECT_EQ(Read(zip, "nest"), nested);
        }
    }
}

TEST(Zip, DuplicateNamesAreKeptAndMovedByTheirPlaces) {
    TempDir dir;
    const std::string path = (dir / "d.pak").string();
    const std::string older = Content(1, 300), newer = Content(2, 500);
    // A replaced entry whose old bytes stayed behind, found again by the recovery scan.
    std::string image = Build({{100, "d", older}, {600, "x", "between"}, {800, "d", newer}});
    image.resize(800 + 30 + 1 + 500);
    dir.Write("d.pak", image);
    {
        Zip zip(path, Vel::kZipRecover | kWrite);
        ASSERT_EQ(zip.GetEntries().size(), 3u);
        EXPECT_EQ(Read(zip, "d"), older);  // the first in file order
        zip.Compact(nullptr);
    }
    Zip zip(path, kWrite | Vel::kZipCheckOffsets);
    const auto entries = zip.GetEntries();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].localHeaderOffset, 0u);
    EXPECT_EQ(Bytes(*zip.ReadEntry(entries[0])), older);
    EXPECT_EQ(Bytes(*zip.ReadEntry(entries[2])), newer);
    zip.RemoveEntry("d");
    EXPECT_EQ(Read(zip, "d"), newer);

    // By its place the later copy goes and the first stays; a place that holds another name
    // or none removes nothing.
    dir.Write("e.pak", image);
    Zip other((dir / "e.pak").string(), Vel::kZipRecover | kWrite);
    EXPECT_THROW(other.RemoveEntryAt("d", 600), Vel::Exception);
    EXPECT_THROW(other.RemoveEntryAt("d", 801), Vel::Exception);
    other.RemoveEntryAt("d", 800);
    EXPECT_EQ(Read(other, "d"), older);
    EXPECT_EQ(other.GetEntries().size(), 2u);
    EXPECT_THROW(other.RemoveEntryAt("d", 800), Vel::Exception);
}

TEST(Zip, AStoppedCompactionLeavesAConsistentArchive) {
    TempDir dir;
    const std::string path = (dir / "s.pak").string();
    std::vector<int> kept;
    {
        Zip zip(path, kWrite);
        for (int k = 0; k < 60; ++k) Add(zip, "e" + std::to_string(k), Content(k, 500 + 97 * (k % 11)));
    }
    {
        Zip zip(path, kWrite);
        for (int k = 0; k < 60; ++k) {
            if (k % 4 == 1) {
                zip.RemoveEntry("e" + std::to_string(k));
            } else {
                kept.push_back(k);
            }
        }
    }
    auto holds = [&](Zip& zip) {
        EXPECT_EQ(zip.GetEntries().size(), kept.size());
        for (int k : kept) EXPECT_EQ(Read(zip, "e" + std::to_string(k)), Content(k, 500 + 97 * (k % 11))) << k;
    };
    const auto before = std::filesystem::file_size(path);
    {
        Zip zip(path, kWrite);
        auto job = std::make_shared<Vel::ThreadJob>();
        job->GetProgress()->SetTotal(before);
        // Stops the compaction somewhere after its first third.
        std::thread stopper([&] {
            while (job->GetProgress()->GetDone() < before / 3) std::this_thread::yield();
            job->Abort();
        });
        zip.Compact(job);
        if (!job->IsAborted()) job->Abort();  // finished before the stopper came
        stopper.join();
        EXPECT_TRUE(zip.IsModified() || std::filesystem::file_size(path) < before);
        holds(zip);
        Add(zip, "late", "written after the stop");
    }
    {
        Zip zip(path, kWrite | Vel::kZipCheckOffsets);
        EXPECT_EQ(Read(zip, "late"), "written after the stop");
        zip.RemoveEntry("late");
        holds(zip);
        zip.Compact(nullptr);
    }
    Zip zip(path, kRead | Vel::kZipCheckOffsets);
    holds(zip);
    EXPECT_FALSE(std::filesystem::exists(Zip::MarkerPath(path)));
}

namespace {

// Writes down the disk steps of an archive as letters: m/M a write/sync of its crash marker
// (or the marker's successor), F a sync of its folder, w/S a write/sync of the archive,
// t a truncation, r a rename, u the marker's removal.
class DiskSteps : public Vel::Platform::FileDurability {
public:
    std::string steps;

    ssize_t WriteAt(int fd, const void* data, size_t length, off_t offset) override {
        Note(fd, 'w', 'm');
        return FileDurability::WriteAt(fd, data, length, offset);
    }
    ssize_t WriteVectorAt(int fd, const iovec* parts, int count, off_t offset) override {
        Note(fd, 'w', 'm');
        return FileDurability::WriteVectorAt(fd, parts, count, offset);
    }
    ssize_t Write(int fd, const void* data, size_t length) override {
        Note(fd, 'w', 'm');
        return FileDurability::Write(fd, data, length);
    }
    int Sync(int fd) override {
        Note(fd, 'S', 'M');
        return FileDurability::Sync(fd);
    }
    int Truncate(int fd, off_t length) override {
        steps += 't';
        return FileDurability::Truncate(fd, length);
    }
    int Rename(const char* from, const char* to) override {
        steps += 'r';
        return FileDurability::Rename(from, to);
    }
    int RenameAt(int fromFolder, const char* from, int toFolder, const char* to) override {
        steps += 'r';
        return FileDurability::RenameAt(fromFolder, from, toFolder, to);
    }
    int Unlink(const char* path) override {
        steps += std::string(path).ends_with(".unflushed") ? 'u' : 'x';
        return FileDurability::Unlink(path);
    }
    int UnlinkAt(int folder, const char* name) override {
        steps += std::string(name).ends_with(".unflushed") ? 'u' : 'x';
        return FileDurability::UnlinkAt(folder, name);
    }

private:
    void Note(int fd, char archive, char marker) {
        std::error_code error;
        const auto target = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), error);
        if (std::filesystem::is_directory(target, error))
            steps += 'F';
        else if (target.string().find(".unflushed") != std::string::npos)
            steps += marker;
        else
            steps += archive;
        // Runs of writes count once: the order of the kinds is what matters.
        if (steps.size() >= 2 && steps.back() == steps[steps.size() - 2] &&
            (steps.back() == 'w' || steps.back() == 'm'))
            steps.pop_back();
    }
};

}  // namespace

// What a crash at any moment relies on: the marker is durable before the archive changes; the
// entries' bytes are durable before the directory and end record that point at them; the
// directory is durable before the marker goes.
TEST(Zip, DiskStepsComeInTheOrderACrashNeedsThem) {
    TempDir dir("zip");
    const std::string path = (dir.Path() / "d.pak").string();
    {
        Zip zip(path, kWrite);
        Add(zip, "a", std::string(200, 'a'));
        Add(zip, "b", std::string(300, 'b'));
    }
    struct Case {
        const char* name;
        std::function<void(Zip&)> change;
        const char* expected;
    };
    const std::vector<Case> cases = {
        // marker written and synced, its folder synced; entries; data sync; directory (and
        // the cut of what lay beyond it); directory sync; marker removed; where an entry left
        // its place, the marker's removal synced with the folder and the place's local header
        // signature cleared.
        {"add", [](Zip& zip) { Add(zip, "c", std::string(500, 'c')); }, "mMFwSwSu"},
        {"remove", [](Zip& zip) { zip.RemoveEntry("a"); }, "mMFSwtSuFw"},
        {"compact",
         [](Zip& zip) {
             zip.RemoveEntry("a");
             zip.Compact(nullptr);
         },
         "mMFmrwmrwmrSwtSu"},
    };
    const std::string image = ReadFile(path);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dir.Write("d.pak", image);
        DiskSteps recorder;
        {
            Vel::Platform::ScopedFileDurability recording(recorder);
            Zip zip(path, kWrite);
            c.change(zip);
        }
        EXPECT_EQ(recorder.steps, c.expected);
    }
}

namespace {

// A disk that is full for the writes `fails` names: 'm' the crash marker, 'e' an entry, 'd' the
// directory. The others pass.
class FullDisk : public Vel::Platform::FileDurability {
public:
    std::string fails;

    ssize_t WriteAt(int fd, const void* data, size_t length, off_t offset) override {
        const bool directory = length >= 4 && std::memcmp(data, "PK\1\2", 4) == 0;
        if (Fails(directory ? 'd' : 'e')) return Full();
        return FileDurability::WriteAt(fd, data, length, offset);
    }
    ssize_t WriteVectorAt(int fd, const iovec* parts, int count, off_t offset) override {
        if (Fails('e')) return Full();
        return FileDurability::WriteVectorAt(fd, parts, count, offset);
    }
    ssize_t Write(int fd, const void* data, size_t length) override {
        if (Fails('m')) return Full();
        return FileDurability::Write(fd, data, length);
    }

private:
    bool Fails(char kind) const { return fails.find(kind) != std::string::npos; }
    static ssize_t Full() {
        errno = ENOSPC;
        return -1;
    }
};

}  // namespace

// The disk fills while an archive changes: an entry that did not fit leaves no room unused, and
// the changes made before it wait, with the marker, until their directory is written once there
// is room (the file grows by what GrowthToFlush said) or until they are dropped: RevertChanges
// puts back the archive of the last flush at once, byte for byte, and keeps it open. One that
// the changes made is gone again.
TEST(Zip, ChangesTheDiskCouldNotTakeAreFlushedLaterOrPutBack) {
    TempDir dir("zip");
    const std::string path = (dir / "a.pak").string();
    {
        Zip zip(path, kWrite);
        Add(zip, "old", Content(1, 500));
    }
    const std::string flushed = ReadFile(path);
    FullDisk disk;
    Vel::Platform::ScopedFileDurability full(disk);
    for (const bool later : {true, false}) {
        SCOPED_TRACE(later ? "flushed later" : "put back");
        dir.Write("a.pak", flushed);
        auto zip = std::make_unique<Zip>(path, kWrite);
        Add(*zip, "new", Content(2, 700));
        disk.fails = "e";
        EXPECT_THROW(Add(*zip, "lost", Content(3, 900)), Zip::DiskFullException);
        disk.fails = "d";
        EXPECT_THROW(zip->FlushChanges(), Zip::DiskFullException);
        EXPECT_TRUE(std::filesystem::exists(Zip::MarkerPath(path)));
        const std::uint64_t growth = zip->GrowthToFlush();
        const std::uint64_t before = std::filesystem::file_size(path);
        disk.fails.clear();
        if (later) {
            zip->FlushChanges();
            EXPECT_EQ(std::filesystem::file_size(path), before + growth);
            // The directory right behind the last entry.
            EXPECT_EQ(std::filesystem::file_size(path), (30 + 3 + 500) + (30 + 3 + 700) + 2 * (46 + 3) + 22u);
            EXPECT_EQ(zip->GrowthToFlush(), 0u);
        } else {
            zip->RevertChanges();
            EXPECT_EQ(ReadFile(path), flushed);
        }
        EXPECT_FALSE(std::filesystem::exists(Zip::MarkerPath(path)));
        Add(*zip, "after", "x");
        zip.reset();
        Zip reader(path, kRead);
        EXPECT_EQ(Read(reader, "old"), Content(1, 500));
        EXPECT_EQ(Read(reader, "new"), later ? Content(2, 700) : "<missing>");
        EXPECT_EQ(Read(reader, "lost"), "<missing>");
        EXPECT_EQ(Read(reader, "after"), "x");
    }

    const std::string made = (dir / "b.pak").string();
    Zip zip(made, kWrite);
    Add(zip, "new", "bytes");
    disk.fails = "d";
    EXPECT_THROW(zip.FlushChanges(), Zip::DiskFullException);
    disk.fails.clear();
    zip.RevertChanges();
    EXPECT_FALSE(std::filesystem::exists(made));
    EXPECT_FALSE(std::filesystem::exists(Zip::MarkerPath(made)));
}

// A new archive whose crash marker finds the disk full leaves neither an empty file (which would
// read as a damaged archive) nor its lock behind: once there is room it is made as usual.
TEST(Zip, ANewArchiveTheDiskCannotTakeLeavesNothingBehind) {
    TempDir dir("zip");
    const std::string path = (dir / "a.pak").string();
    FullDisk disk;
    Vel::Platform::ScopedFileDurability full(disk);
    disk.fails = "m";
    EXPECT_THROW(Zip(path, kWrite), Zip::DiskFullException);
    EXPECT_FALSE(std::filesystem::exists(path));
    disk.fails.clear();
    {
        Zip zip(path, kWrite);
        Add(zip, "x", "1");
    }
    Zip reader(path, kRead);
    EXPECT_EQ(Read(reader, "x"), "1");
}

// ---- Archives of other tools ----------------------------------------------------------------

namespace {

std::uint16_t Get16(const std::string& s, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<std::uint8_t>(s[at]) | static_cast<std::uint8_t>(s[at + 1]) << 8);
}

// What a reader that walks the records finds wrong in an archive image (one without zip64 end
// records): a directory entry whose local header lacks its signature or says other flags, a
// data descriptor that bit 3 announces but that is not right behind the stored bytes, and
// extents (descriptors included) that overlap each other or the directory.
std::vector<std::string> LayoutProblems(const std::string& image) {
    std::vector<std::string> problems;
    const std::size_t record = image.rfind(std::string("PK\5\6", 4));
    if (record == std::string::npos || record + 22 > image.size()) return {"no end record"};
    const std::uint32_t directory = Get32(image, record + 16);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> extents;
    std::size_t at = directory;
    for (std::uint16_t k = 0; k < Get16(image, record + 10); ++k) {
        if (at + 46 > record || Get32(image, at) != 0x02014b50) return {"directory damaged"};
        const std::string name = image.substr(at + 46, Get16(image, at + 28));
        const std::uint16_t flags = Get16(image, at + 8);
        const std::uint32_t crc = Get32(image, at + 16), stored = Get32(image, at + 20);
        const std::uint32_t offset = Get32(image, at + 42);
        at += 46 + name.size() + Get16(image, at + 30) + Get16(image, at + 32);
        if (offset + 30 > directory || Get32(image, offset) != 0x04034b50) {
            problems.push_back(name + ": no local header");
            continue;
        }
        if (Get16(image, offset + 6) != flags) problems.push_back(name + ": flags differ from the local header's");
        std::uint64_t end = offset + 30 + Get16(image, offset + 26) + Get16(image, offset + 28) + stored;
        if ((Get16(image, offset + 6) & 8) != 0) {
            if (end + 16 <= image.size() && Get32(image, end) == 0x08074b50 && Get32(image, end + 4) == crc &&
                Get32(image, end + 8) == stored)
                end += 16;
            else if (end + 12 <= image.size() && Get32(image, end) == crc && Get32(image, end + 4) == stored)
                end += 12;
            else
                problems.push_back(name + ": its data descriptor is gone");
        }
        extents.emplace_back(offset, end);
    }
    std::sort(extents.begin(), extents.end());
    for (std::size_t k = 1; k < extents.size(); ++k)
        if (extents[k].first < extents[k - 1].second) problems.push_back("overlapping entries");
    if (!extents.empty() && extents.back().second > directory) problems.push_back("an entry runs into the directory");
    return problems;
}

// The readers installed here that refuse the archive or report errors in it.
std::vector<std::string> StandardReaderComplaints(const std::string& path) {
    std::vector<std::string> complaints;
    const std::string quiet = " >/dev/null 2>&1";
    if (HaveTool("unzip") && std::system(("unzip -tqq '" + path + "'" + quiet).c_str()) != 0)
        complaints.push_back("unzip");
    if (HaveTool("7z") && std::system(("7z t '" + path + "'" + quiet).c_str()) != 0) complaints.push_back("7z");
    if (HaveTool("python3") &&
        std::system(
            ("python3 -c 'import sys, zipfile; sys.exit(zipfile.ZipFile(sys.argv[1]).testzip() is not None)' '" + path +
             "'" + quiet)
                .c_str()) != 0)
        complaints.push_back("python3 zipfile");
    return complaints;
}

// The places of every local header signature in an image.
std::vector<std::uint32_t> LocalSignatures(const std::string& image) {
    std::vector<std::uint32_t> found;
    for (std::size_t at = image.find("PK\3\4"); at != std::string::npos; at = image.find("PK\3\4", at + 1))
        found.push_back(static_cast<std::uint32_t>(at));
    return found;
}

// An entry's content: its stored bytes, inflated when deflated.
std::string Plain(Zip& zip, const ZipEntry& e) {
    const auto stored = zip.ReadEntry(e);
    if (e.method != 8) return Bytes(*stored);
    VelMemoryStream plain;
    try {
        InflateRaw(stored->GetData(), stored->GetSize(), plain, e.uncompressedSize);
    } catch (const Vel::Exception&) {
        return "<does not inflate>";
    }
    return Bytes(plain);
}

// Aborts a job at the first write into an archive (a moved entry's bytes).
class AbortOnArchiveWrite : public Vel::Platform::FileDurability {
public:
    explicit AbortOnArchiveWrite(std::shared_ptr<Vel::ThreadJob> job) : job_(std::move(job)) {}
    ssize_t WriteAt(int fd, const void* data, size_t length, off_t offset) override {
        job_->Abort();
        return FileDurability::WriteAt(fd, data, length, offset);
    }
    ssize_t WriteVectorAt(int fd, const iovec* parts, int count, off_t offset) override {
        job_->Abort();
        return FileDurability::WriteVectorAt(fd, parts, count, offset);
    }

private:
    std::shared_ptr<Vel::ThreadJob> job_;
};

}  // namespace

// Archives whose entries have data descriptors (zip -fd or writing to a pipe, jar, Python's
// zipfile on a stream, descriptors with and without signature, sizes in the local header too)
// and zip64 sizes (zip from standard input, zip -fz): the rescan's opening reads them whole and
// leaves their bytes as they are, a change keeps every other entry readable by every reader,
// and a recovery takes each entry's sizes from its descriptor.
TEST(Zip, ArchivesOfOtherToolsAreReadWholeAndNeverRewritten) {
    const std::string one = Content(1, 3000);
    std::string two;
    for (int k = 0; k < 250; ++k) two += "line " + std::to_string(k % 7) + "\n";
    using Vel::Test::MakeZipBytes;
    using Vel::Test::ZipBytesEntry;
    auto described = [&](auto&& adjust) {
        std::vector<ZipBytesEntry> entries = {{"src/one.bin", one}, {"src/two.txt", two}};
        for (auto& e : entries) {
            e.dataDescriptor = true;
            adjust(e);
        }
        return MakeZipBytes(entries);
    };
    struct Case {
        const char* what;
        const char* tool;   // made by this command in the folder, when installed
        std::string image;  // or these bytes
        std::map<std::string, std::string> files;
    };
    const std::map<std::string, std::string> both = {{"src/one.bin", one}, {"src/two.txt", two}};
    const std::string python =
        "python3 -c 'import sys, zipfile\n"
        "class Stream:\n"
        "    def __init__(self, f): self.f = f\n"
        "    def write(self, b): return self.f.write(b)\n"
        "    def flush(self): pass\n"
        "with open(\"out.zip\", \"wb\") as f, zipfile.ZipFile(Stream(f), \"w\", zipfile.ZIP_DEFLATED) as z:\n"
        "    z.write(\"src/one.bin\"); z.write(\"src/two.txt\")'";
    const std::vector<Case> cases = {
        {"descriptors with signatures", nullptr, described([](ZipBytesEntry&) {}), both},
        {"descriptors without signatures", nullptr, described([](ZipBytesEntry& e) { e.descriptorSignature = false; }),
         both},
        {"descriptors and sizes in the local headers", nullptr,
         described([](ZipBytesEntry& e) { e.localSizes = true; }), both},
        {"zip -fd", "zip -q -fd out.zip src/one.bin src/two.txt", {}, both},
        {"zip to a pipe", "zip -q - src/one.bin src/two.txt | cat > out.zip", {}, both},
        {"zip from standard input", "cat src/two.txt | zip -q out.zip -", {}, {{"-", two}}},
        {"zip -fz", "zip -q -fz out.zip src/one.bin src/two.txt", {}, both},
        {"jar", "jar cf out.zip src/one.bin src/two.txt", {}, both},
        {"python3 zipfile on a stream", python.c_str(), {}, both},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string path = (dir / "out.zip").string();
        if (c.tool != nullptr) {
            const std::string tool = std::string(c.tool).substr(0, std::string(c.tool).find(' '));
            if (!HaveTool(tool == "cat" ? "zip" : tool.c_str())) continue;
            dir.Write("src/one.bin", one);
            dir.Write("src/two.txt", two);
            ASSERT_EQ(std::system(("cd '" + dir.Path().string() + "' && " + c.tool).c_str()), 0);
        } else {
            dir.Write("out.zip", c.image);
        }
        const std::string image = ReadFile(path);
        std::vector<std::string> names;
        auto holds = [&](Zip& zip, const std::map<std::string, std::string>& files) {
            std::size_t found = 0;
            for (const ZipEntry& e : zip.GetEntries()) {
                const auto it = files.find(e.name);
                if (it == files.end()) continue;
                ++found;
                EXPECT_EQ(Plain(zip, e), it->second) << e.name;
            }
            EXPECT_EQ(found, files.size());
        };
        {
            // As the rescan opens it.
            Zip zip(path, Vel::kZipRecover | Vel::kZipCheckOffsets);
            holds(zip, c.files);
            for (const ZipEntry& e : zip.GetEntries()) names.push_back(e.name);
        }
        EXPECT_TRUE(ReadFile(path) == image) << "rewritten";
        EXPECT_FALSE(std::filesystem::exists(Zip::MarkerPath(path)));

        // A change as the clean-up makes one: the entries kept and the new one read whole.
        auto kept = c.files;
        kept.erase(kept.begin());
        kept["added"] = std::string(40, 'n');
        {
            Zip zip(path, Vel::kZipRecover | kWrite);
            EXPECT_EQ(zip.GetEntries().size(), names.size());
            zip.RemoveEntry(c.files.begin()->first);
            Add(zip, "added", std::string(40, 'n'));
        }
        EXPECT_EQ(LayoutProblems(ReadFile(path)), std::vector<std::string>{});
        EXPECT_EQ(StandardReaderComplaints(path), std::vector<std::string>{});
        {
            Zip zip(path, Vel::kZipCheckOffsets);
            holds(zip, kept);
            EXPECT_EQ(zip.GetEntries().size(), names.size());
        }

        // Without its directory: the recovery finds every entry with its sizes.
        const std::uint32_t directory = Get32(image, image.rfind(std::string("PK\5\6", 4)) + 16);
        if (directory == 0xFFFFFFFF) continue;
        const std::string cut = (dir / "cut.zip").string();
        dir.Write("cut.zip", image.substr(0, directory));
        {
            Zip zip(cut, Vel::kZipRecover);
            std::vector<std::string> recovered;
            for (const ZipEntry& e : zip.GetEntries()) recovered.push_back(e.name);
            EXPECT_EQ(recovered, names);
            holds(zip, c.files);
        }
        EXPECT_EQ(LayoutProblems(ReadFile(cut)), std::vector<std::string>{});
        EXPECT_EQ(StandardReaderComplaints(cut), std::vector<std::string>{});
    }
}

// Entries whose local headers have bit 3 with their sizes too: a gap after one starts behind its
// descriptor, and a compaction puts the next entry there. Entries the archive writes or moves
// say in their directory headers the flags their new local headers have (a descriptor's bit 3
// gone; a moved entry keeps the others, a replaced one only a UTF-8 name's bit 11), as does an
// entry an older run moved without clearing bit 3 in the directory, once the directory is
// written again.
TEST(Zip, DescriptorsStayWholeAndWrittenEntriesSayTheirFlags) {
    using Vel::Test::ZipBytesEntry;
    std::vector<ZipBytesEntry> entries = {{"kept", Content(1, 100)}, {"gone", Content(2, 120)},
                                          {"moved", Content(3, 90)}, {"replaced", Content(4, 80)},
                                          {"older", Content(5, 70)}, {"gone too", Content(6, 200)},
                                          {"utf8", Content(7, 60)}};
    for (const std::string with : {"kept", "moved", "replaced"}) {
        auto& e = *std::find_if(entries.begin(), entries.end(), [&](const ZipBytesEntry& x) { return x.name == with; });
        e.dataDescriptor = true;
        e.localSizes = true;
    }
    entries[2].flags = 0x0002;  // "moved": deflate options, which still describe its bytes once moved
    entries[3].flags = 0x0006;  // "replaced": they do not describe the new bytes
    entries[4].flags = 0x0008;  // "older": its local header says 0 (below) and no descriptor follows
    entries[6].flags = 0x0808;  // "utf8": a descriptor and a UTF-8 name
    entries[6].dataDescriptor = true;
    std::string image = Vel::Test::MakeZipBytes(entries);
    const std::size_t older = image.find("older") - 30;
    image[older + 6] = 0;
    TempDir dir;
    const std::string path = dir.Write("f.zip", image).string();

    std::map<std::string, std::string> expected;
    for (const auto& e : entries) expected[e.name] = e.data;
    auto check = [&](const char* step) {
        SCOPED_TRACE(step);
        const std::string now = ReadFile(path);
        EXPECT_EQ(LayoutProblems(now), std::vector<std::string>{});
        EXPECT_EQ(StandardReaderComplaints(path), std::vector<std::string>{});
        Zip zip(path, Vel::kZipCheckOffsets);
        std::map<std::string, std::string> read;
        for (const ZipEntry& e : zip.GetEntries()) read[e.name] = Bytes(*zip.ReadEntry(e));
        EXPECT_EQ(read, expected);
    };
    {
        Zip zip(path, kWrite);
        zip.RemoveEntry("gone");
        zip.RemoveEntry("gone too");
    }
    expected.erase("gone");
    expected.erase("gone too");
    check("removed");
    {
        // Fits the place "gone" left behind the descriptor of "kept".
        Zip zip(path, kWrite);
        Add(zip, "new", Content(8, 60));
        Add(zip, "replaced", Content(9, 80));
        Add(zip, "utf8", Content(10, 50));
        EXPECT_GT(OffsetOf(zip, "new"), OffsetOf(zip, "kept"));
        EXPECT_LT(OffsetOf(zip, "new"), OffsetOf(zip, "moved"));
    }
    expected["new"] = Content(8, 60);
    expected["replaced"] = Content(9, 80);
    expected["utf8"] = Content(10, 50);
    check("added and replaced");
    {
        Zip zip(path, kWrite);
        zip.Compact(nullptr);
    }
    check("compacted");
    Zip zip(path, kRead);
    for (const ZipEntry& e : zip.GetEntries()) {
        const std::uint16_t flags = e.name == "kept"    ? 0x0008
                                    : e.name == "utf8"  ? 0x0800
                                    : e.name == "moved" ? 0x0002
                                                        : 0;
        EXPECT_EQ(e.flags, flags) << e.name;
    }
}

// Once a flush has committed, the places that replaced, removed and moved entries left hold no
// local header signature: a reader that walks local headers, or the recovery after a damaged
// end record, finds every current entry once and nothing else.
TEST(Zip, FreedPlacesKeepNoLocalHeaderOnceTheFlushHasCommitted) {
    TempDir dir;
    const std::string path = (dir / "s.pak").string();
    {
        Zip zip(path, kWrite);
        for (int k = 0; k < 6; ++k) Add(zip, "e" + std::to_string(k), Content(k, 300 + 40 * k));
    }
    std::map<std::string, std::string> expected;
    for (int k = 0; k < 6; ++k) expected["e" + std::to_string(k)] = Content(k, 300 + 40 * k);
    auto check = [&](const char* step) {
        SCOPED_TRACE(step);
        std::string image = ReadFile(path);
        std::vector<std::uint32_t> places;
        {
            Zip zip(path, kRead | Vel::kZipCheckOffsets);
            for (const ZipEntry& e : zip.GetEntries()) places.push_back(e.localHeaderOffset);
        }
        EXPECT_EQ(LocalSignatures(image), places);
        image.resize(image.size() - 1);
        dir.Write("cut.pak", image);
        Zip zip((dir / "cut.pak").string(), Vel::kZipRecover);
        std::map<std::string, std::string> found;
        for (const ZipEntry& e : zip.GetEntries()) {
            EXPECT_FALSE(found.contains(e.name)) << e.name << " twice";
            found[e.name] = Bytes(*zip.ReadEntry(e));
        }
        EXPECT_EQ(found, expected);
    };
    {
        Zip zip(path, kWrite);
        Add(zip, "e1", Content(11, 500));  // appended: the old place stays free
        zip.RemoveEntry("e3");
    }
    expected["e1"] = Content(11, 500);
    expected.erase("e3");
    check("replaced and removed");
    {
        Zip zip(path, kWrite);
        Add(zip, "e4", Content(14, 200));  // into the place "e1" left
        Add(zip, "e5", Content(15, 100));  // and behind it
    }
    expected["e4"] = Content(14, 200);
    expected["e5"] = Content(15, 100);
    check("replaced into freed places");
    {
        // Stopped by its job after its first move: the entries behind keep their places, the
        // moved one's old place lies free between them.
        Zip zip(path, kWrite);
        const auto job = std::make_shared<Vel::ThreadJob>();
        AbortOnArchiveWrite stopper(job);
        Vel::Platform::ScopedFileDurability stopping(stopper);
        zip.Compact(job);
        EXPECT_TRUE(zip.FreeSpaceAtLeast(1));
    }
    check("stopped while compacting");
}

// Two copies of a name without a directory (an older run left a replaced entry's local header
// behind, then the end record was damaged): the recovery keeps the copy its descriptor
// describes, wherever it lies, and clears the other's signature; without such a copy it keeps
// both, as it keeps every entry.
TEST(Zip, TheRecoveryKeepsTheCopyTheDescriptorDescribes) {
    const std::string older = Content(21, 400), current = Content(22, 300), other = Content(23, 250);
    struct Case {
        const char* what;
        std::vector<std::string> copies;  // of "twice", in file order
        std::string described;
        std::vector<std::string> kept;
    } cases[] = {
        {"the stale copy first", {older, current}, current, {current}},
        {"the current copy first", {current, older}, current, {current}},
        {"no copy described", {older, current}, other, {older, current}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        Describe(dir, {{"twice", StoredInfo(c.described)}, {"single", StoredInfo("single")}});
        std::vector<Vel::Test::ZipBytesEntry> entries = {{"twice", c.copies[0]}, {"single", "single"}};
        entries.emplace_back("twice", c.copies[1]);
        std::string image = Vel::Test::MakeZipBytes(entries);
        image.resize(image.find("PK\1\2"));
        const std::string path = dir.Write("r.pak", image).string();
        {
            Zip zip(path, Vel::kZipRecover);
            std::vector<std::string> kept;
            for (const ZipEntry& e : zip.GetEntries()) {
                if (e.name == "twice") kept.push_back(Bytes(*zip.ReadEntry(e)));
            }
            EXPECT_EQ(kept, c.kept);
            EXPECT_EQ(Read(zip, "single"), "single");
        }
        EXPECT_EQ(LocalSignatures(ReadFile(path)).size(), c.kept.size() + 1);
    }
}

// Archives of more entries than an end record counts, as other tools write them: with zip64 end
// records (the end record saying 0xFFFF), with the count saturated and no zip64 records, without
// any end record (for the recovery), and by Python's zipfile. None is read in part, recovered
// or changed, in any mode: each is an UnsupportedException (without an end record and without
// Recover, corrupt) and keeps its bytes. Up to 65,535 entries a zip64 archive opens whole.
TEST(Zip, ArchivesOfMoreEntriesThanADirectoryCountsAreLeftAsTheyAre) {
    std::vector<Vel::Test::ZipBytesEntry> entries;
    char name[16];
    for (int k = 0; k < 65'540; ++k) {
        std::snprintf(name, sizeof name, "f%05d", k);
        entries.emplace_back(name, k % 1000 == 0 ? "some bytes" : "");
    }
    const std::string wide = Vel::Test::MakeZipBytes(entries, true);
    const std::size_t record = wide.size() - 22;
    std::string saturated = wide;
    saturated.erase(record - 56 - 20, 56 + 20);
    const std::string headless = wide.substr(0, Get32(wide, record + 16));
    struct Case {
        const char* what;
        std::string image;
        bool hasEndRecord;
    };
    std::vector<Case> cases = {
        {"zip64 end records", wide, true}, {"a saturated count", saturated, true}, {"no end record", headless, false}};
    TempDir dir;
    if (HaveTool("python3")) {
        ASSERT_EQ(std::system(("cd '" + dir.Path().string() +
                               "' && python3 -c 'import zipfile\n"
                               "with zipfile.ZipFile(\"py.zip\", \"w\") as z:\n"
                               "    for k in range(65540): z.writestr(\"f%05d\" % k, \"\")'")
                                  .c_str()),
                  0);
        cases.push_back({"python3 zipfile", ReadFile(dir / "py.zip"), true});
    }
    const std::string path = (dir / "z.pak").string();
    for (const Case& c : cases) {
        for (const unsigned mode : {kRead, unsigned{Vel::kZipCheckOffsets}, Vel::kZipRecover | Vel::kZipCheckOffsets,
                                    Vel::kZipRecover | kWrite}) {
            SCOPED_TRACE(std::string(c.what) + ", mode " + std::to_string(mode));
            dir.Write("z.pak", c.image);
            const bool recover = (mode & Vel::kZipRecover) != 0;
            try {
                Zip zip(path, mode);
                ADD_FAILURE() << "opened with " << zip.GetEntries().size() << " entries";
            } catch (const Zip::UnsupportedException&) {
                EXPECT_TRUE(c.hasEndRecord || recover);
            } catch (const Zip::CorruptException&) {
                EXPECT_FALSE(c.hasEndRecord || recover);
            }
            EXPECT_TRUE(ReadFile(path) == c.image) << "changed";
            EXPECT_FALSE(std::filesystem::exists(Zip::MarkerPath(path)));
        }
    }

    entries.erase(entries.begin() + 65'535, entries.end());
    const std::string full = Vel::Test::MakeZipBytes(entries, true);
    dir.Write("z.pak", full);
    {
        Zip zip(path, Vel::kZipRecover | Vel::kZipCheckOffsets);
        EXPECT_EQ(zip.GetEntries().size(), 65'535u);
        EXPECT_EQ(Read(zip, "f65000"), "some bytes");
    }
    EXPECT_TRUE(ReadFile(path) == full);
}
