/*
 * Builds descriptor tables and corrupt-file lists on disk and checks what the loaders make of
 * them. Table writes a version word, a record count and, for each Record, its name, four 32-bit
 * fields, two 16-bit fields and the planet text. The descriptor tests cover which entry wins when
 * names repeat, how damaged or mis-versioned tables affect the load result, and how a reload swaps
 * the shared map while old holders keep theirs. The corrupt-list tests check reading, partial
 * forgetting and refusal to follow planted links.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "delivery/descriptors/FileDescriptors.h"
#include "foundation/data/MemoryStream.h"
#include "tests/support/PlantedLinks.h"
#include "tests/support/TempDir.h"

using Vel::ContentFileInfo;
using Vel::Test::ReadFile;
using Vel::Test::TempDir;

namespace {

struct Record {
    std::string name;
    ContentFileInfo info;
};

// Every field is derived from crc, so one number yields distinct but predictable records: Info(2)
// has storedCrc 3, size 102 and storedSize 52.
ContentFileInfo Info(std::uint32_t crc, std::string planets = "1") {
    return ContentFileInfo{crc, crc + 1, 100 + crc, 50 + crc, 1, 0, std::move(planets)};
}

// A negative count writes the real number of records; any other value is written as given, so a
// table can claim more records than it holds.
std::string Table(const std::vector<Record>& records, std::uint16_t version = 1, int count = -1) {
    VelMemoryStream s;
    s.WriteUInt16(version);
    s.WriteCompactLength(count < 0 ? static_cast<std::uint32_t>(records.size()) : static_cast<std::uint32_t>(count));
    for (const auto& r : records) {
        s.WriteCompactLength(static_cast<std::uint32_t>(r.name.size()));
        s.Write(r.name.data(), static_cast<std::uint32_t>(r.name.size()));
        s.WriteUInt32(r.info.crc);
        s.WriteUInt32(r.info.storedCrc);
        s.WriteUInt32(r.info.size);
        s.WriteUInt32(r.info.storedSize);
        s.WriteUInt16(r.info.compression);
        s.WriteUInt16(r.info.encryption);
        s.WriteCompactLength(static_cast<std::uint32_t>(r.info.planetIds.size()));
        s.Write(r.info.planetIds.data(), static_cast<std::uint32_t>(r.info.planetIds.size()));
    }
    // The table is returned as raw bytes so that tests can cut it or write it as a file.
    return std::string(reinterpret_cast<const char*>(s.GetData()), s.GetSize());
}

}  // namespace

TEST(FileDescriptors, TablesLoadInNameOrderAndOnlyWholeTablesCount) {
    TempDir dir;
    // The record of the hand-made example: named A, empty planet text.
    std::string example(
        "\x01\x00\x01\x00\x01\x00"
        "A",
        7);
    // The bytes 1 to 16 fill the four 32-bit fields in little-endian order, so crc reads
    // 0x04030201 and storedSize reads 0x100F0E0D.
    for (int k = 1; k <= 16; ++k) example.push_back(static_cast<char>(k));
    example += std::string("\x01\x00\x00\x00\x00\x00", 6);
    dir.Write("file_descs/00-example.xbc", example);
    dir.Write("file_descs/10-first.xbc", Table({{"shared", Info(1)}, {"dup", Info(2)}, {"dup", Info(3)}}));
    dir.Write("file_descs/20-second.xbc", Table({{"shared", Info(9)}, {"only2", Info(4)}}));
    dir.Write("file_descs/sub/30-nested.xbc", Table({{"nested", Info(5)}}));
    dir.Write("file_descs/40-other.txt", Table({{"other", Info(6)}}));
    // The table under sub/ and the one ending in .txt are ignored. The four entries are A, shared,
    // dup and only2.
    ASSERT_TRUE(Vel::LoadFileDescriptors(dir.Path().string()));

    const auto a = Vel::FindFileDescriptor("A");
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->crc, 0x04030201u);
    EXPECT_EQ(a->storedSize, 0x100F0E0Du);
    EXPECT_EQ(a->compression, 1);
    EXPECT_EQ(a->encryption, 0);
    EXPECT_EQ(a->planetIds, "");
    // The tables load in file-name order, and a name already present is not replaced, so 10-first
    // supplies shared before 20-second does.
    EXPECT_EQ(Vel::FindFileDescriptor("shared"), Info(1));  // the first table listed wins
    EXPECT_EQ(Vel::FindFileDescriptor("dup"), Info(2));     // the first record of a table wins
    EXPECT_EQ(Vel::FindFileDescriptor("only2"), Info(4));
    EXPECT_FALSE(Vel::FindFileDescriptor("nested"));  // not recursive
    EXPECT_FALSE(Vel::FindFileDescriptor("other"));
    EXPECT_EQ(Vel::GetFileDescriptors()->size(), 4u);
}

TEST(FileDescriptors, DamagedTablesAddNothingAndAWrongVersionIsUsedButReported) {
    const std::string good = Table({{"g1", Info(1)}, {"g2", Info(2)}, {"g3", Info(3)}});
    struct Case {
        const char* what;
        std::string table;
        std::vector<std::string> expected;
    } cases[] = {
        {"version 2", Table({{"v1", Info(1)}, {"v2", Info(2)}, {"v3", Info(3)}}, 2), {"v1", "v2", "v3"}},
        {"cut in its last record", good.substr(0, good.size() - 3), {}},
        {"count above its records", Table({{"c1", Info(1)}}, 1, 2), {}},
        // A count near the largest the code can hold: nothing is reserved by it.
        {"huge count", Table({{"h1", Info(1)}}, 1, 0x1FFFFFFF), {}},
        {"one byte", std::string("\x01", 1), {}},
        {"empty", std::string(), {}},
    };
    // Each case gets its own folder with a second, whole table. The load reports false in every
    // case, yet the whole table's entry and the records of a table with the wrong version are
    // still added.
    for (const auto& c : cases) {
        TempDir dir;
        dir.Write("file_descs/t.xbc", c.table);
        dir.Write("file_descs/u.xbc", Table({{"kept", Info(7)}}));
        // A cut table, a count above its records, a one-byte table and an empty table add none of
        // their records. The count of 0x1FFFFFFF runs out of data after one record.
        EXPECT_FALSE(Vel::LoadFileDescriptors(dir.Path().string())) << c.what;
        const auto map = Vel::GetFileDescriptors();
        EXPECT_EQ(map->size(), c.expected.size() + 1) << c.what;
        EXPECT_TRUE(map->count("kept")) << c.what;
        for (const auto& name : c.expected) EXPECT_TRUE(map->count(name)) << c.what << " " << name;
    }
}

TEST(FileDescriptors, AHolderKeepsItsMapWhenTheTablesAreLoadedAgain) {
    TempDir dir;
    dir.Write("file_descs/a.xbc", Table({{"x", Info(1)}}));
    ASSERT_TRUE(Vel::LoadFileDescriptors(dir.Path().string()));
    const auto held = Vel::GetFileDescriptors();
    dir.Write("file_descs/a.xbc", Table({{"y", Info(2)}}));
    ASSERT_TRUE(Vel::LoadFileDescriptors(dir.Path().string()));
    // GetFileDescriptors hands out the current map, and a reload builds a new one in its place. A
    // map taken earlier keeps its old contents, which is why held still has x.
    EXPECT_NE(Vel::GetFileDescriptors(), held);  // how a holder sees the swap
    EXPECT_TRUE(held->count("x"));
    EXPECT_FALSE(Vel::FindFileDescriptor("x"));
    EXPECT_TRUE(Vel::FindFileDescriptor("y"));

    // A folder with no file_descs counts as a successful load of an empty map.
    TempDir empty;  // no "file_descs/" at all
    EXPECT_TRUE(Vel::LoadFileDescriptors(empty.Path().string()));
    EXPECT_TRUE(Vel::GetFileDescriptors()->empty());
}

TEST(CorruptFileList, ReadsNamesAndForgetsOnlyTheHandledOnes) {
    TempDir dir;
    const std::string path = (dir / "corrupt_files.lst").string();
    EXPECT_TRUE(Vel::ReadCorruptFileList(path).empty());  // missing
    EXPECT_TRUE(Vel::ForgetCorruptFiles(path, {"a"}));
    EXPECT_FALSE(std::filesystem::exists(path));

    // Blank lines and trailing carriage returns are dropped, and the repeated b appears once in
    // the set.
    dir.Write("corrupt_files.lst", "a\n\nb\r\nc\nb\n\r\nd");
    const std::set<std::string> expected{"a", "b", "c", "d"};
    EXPECT_EQ(Vel::ReadCorruptFileList(path), expected);
    EXPECT_EQ(Vel::ReadCorruptFileList(path), expected);  // reading leaves it

    // The client appended "e" after the list was read; only what was handled goes.
    dir.Write("corrupt_files.lst", ReadFile(path) + "\ne\n");
    // Only the names passed in are removed. The appended e survives, x is ignored, and the
    // rewritten file ends each remaining name with a newline.
    ASSERT_TRUE(Vel::ForgetCorruptFiles(path, {"a", "b", "d", "x"}));
    EXPECT_EQ(ReadFile(path), "c\ne\n");
    ASSERT_TRUE(Vel::ForgetCorruptFiles(path, {"c", "e"}));
    EXPECT_EQ(ReadFile(path), "");
}

// A list planted as a link to another file is neither read nor rewritten through; forgetting
// takes the link away and leaves the file it pointed to as it was.
TEST(CorruptFileList, ALinkUnderTheListsNameIsNotFollowed) {
    TempDir dir;
    TempDir elsewhere;
    elsewhere.Write("theirs.txt", "a\nb\n");
    const std::string path = (dir / "corrupt_files.lst").string();
    // The list's path is a symbolic link to another folder's file. Reading yields nothing, and
    // forgetting removes only the link.
    ASSERT_EQ(::symlink((elsewhere / "theirs.txt").c_str(), path.c_str()), 0);
    EXPECT_TRUE(Vel::ReadCorruptFileList(path).empty());
    EXPECT_TRUE(Vel::ForgetCorruptFiles(path, {"a"}));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path)));
    EXPECT_EQ(ReadFile(elsewhere / "theirs.txt"), "a\nb\n");
}

// Below the shared folder the list is reached without following a link in place of a folder:
// through one it is neither read nor rewritten, and the link stays. The shared folder itself may
// be reached through a link (the chosen folder on a linked disk).
TEST(CorruptFileList, AListBehindALinkInPlaceOfItsFolderIsNeitherReadNorRewritten) {
    TempDir dir;
    dir.Write("victim/corrupt_files.lst", "a\nb\n");
    dir.Write("disk/public_users_data/corrupt_files.lst", "a\nb\n");
    std::filesystem::create_directories(dir / "disk/public_users_data/sub");
    Vel::Test::PlantForeignLink(dir / "disk", dir / "chosen");
    const std::string shared = (dir / "chosen").string() + "/public_users_data/";
    const Vel::Test::ScopedSharedFolder published(shared);
    const auto victimBefore = Vel::Test::Snapshot(dir / "victim");

    // The sub folder under the shared folder becomes a link to victim. A list reached through it
    // is neither read nor rewritten, and forgetting reports false.
    Vel::Test::SwapForLink(dir / "disk/public_users_data/sub", dir / "victim");
    const std::string behind = shared + "sub/corrupt_files.lst";
    EXPECT_TRUE(Vel::ReadCorruptFileList(behind).empty());
    EXPECT_FALSE(Vel::ForgetCorruptFiles(behind, {"a"}));
    EXPECT_EQ(Vel::Test::Snapshot(dir / "victim"), victimBefore);
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "disk/public_users_data/sub"));

    // The shared folder itself is reached through the chosen link, yet its own list is read and
    // rewritten in place.
    const std::string own = shared + "corrupt_files.lst";
    EXPECT_EQ(Vel::ReadCorruptFileList(own), (std::set<std::string>{"a", "b"}));
    EXPECT_TRUE(Vel::ForgetCorruptFiles(own, {"a"}));
    EXPECT_EQ(ReadFile(dir / "disk/public_users_data/corrupt_files.lst"), "b\n");
}
