/*
 * Checks how archives for a content group are named, listed and chosen. A group is the first two
 * folders of a path, and its archives are numbered 01 to 99 in one folder. Listing leaves out
 * links. Choosing an archive for a new entry prefers an existing one under the size limit and the
 * 65,535-entry cap, else the first free number. Entry counts come from the end record MakeArchive
 * writes at each file's tail.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "foundation/data/ContentFormat.h"
#include "foundation/core/Exception.h"
#include "foundation/data/PakNames.h"
#include "foundation/data/ZipEndRecord.h"
#include "tests/support/TempDir.h"

using Vel::Test::TempDir;

namespace {

// A trailing slash lets a file name be appended directly.
std::string Folder(const TempDir& dir) { return dir.Path().string() + "/"; }

// A file of the given size whose last 22 bytes are an end record listing `entries`.
void MakeArchive(const TempDir& dir, const std::string& name, std::uint64_t size, std::uint16_t entries = 1) {
    const auto path = dir / name;
    dir.Write(name, "");
    std::filesystem::resize_file(path, size);
    // Files smaller than a record stay zero-filled with no end record; larger ones end with the
    // serialized record.
    if (size >= kZipEndRecordSize) {
        ZipEndRecord record;
        record.entriesOnDisk = record.totalEntries = entries;
        std::uint8_t bytes[kZipEndRecordSize];
        SerializeZipEndRecord(record, bytes);
        FILE* f = std::fopen(path.c_str(), "r+b");
        ASSERT_NE(f, nullptr);
        std::fseek(f, static_cast<long>(size - kZipEndRecordSize), SEEK_SET);
        std::fwrite(bytes, 1, sizeof bytes, f);
        std::fclose(f);
    }
}

}  // namespace

TEST(PakNames, GroupsAndNames) {
    EXPECT_EQ(PakGroupOf("planets/alpha/x/y.dds"), "planets/alpha/");
    EXPECT_EQ(PakGroupOf("planets/alpha/"), "planets/alpha/");
    EXPECT_EQ(PakGroupOf("planets/alpha"), "");
    EXPECT_EQ(PakGroupOf("y.dds"), "");
    // Slashes become underscores and the number has two digits; an empty group gives just the
    // number.
    EXPECT_EQ(MakePakFileName("planets/alpha/", 1), "planets_alpha_01.pak");
    EXPECT_EQ(MakePakFileName("planets/alpha/", 12), "planets_alpha_12.pak");
    EXPECT_EQ(MakePakFileName("", 99), "99.pak");
}

// The lowest number not present wins, so 02 fills the gap, and empty files still count as taken.
TEST(PakNames, FreeNumberFillsTheFirstGapAndAllTakenThrows) {
    TempDir dir;
    MakeArchive(dir, "planets_alpha_01.pak", 100);
    MakeArchive(dir, "planets_alpha_03.pak", 100);
    EXPECT_EQ(FindPakFiles(Folder(dir), "planets/alpha/"),
              (std::vector<std::string>{"planets_alpha_01.pak", "planets_alpha_03.pak"}));
    EXPECT_EQ(GetFreePakFileName(Folder(dir), "planets/alpha/"), "planets_alpha_02.pak");
    EXPECT_EQ(GetFreePakPath(Folder(dir), "planets/alpha/"), Folder(dir) + "planets_alpha_02.pak");

    TempDir full;
    for (int n = 1; n <= 99; ++n) full.Write(MakePakFileName("", n), "");
    // With all 99 numbers taken there is no free name, so the call throws.
    EXPECT_THROW(GetFreePakFileName(Folder(full), ""), Vel::Exception);
    EXPECT_EQ(FindPakFiles(Folder(full), "").size(), 99u);
}

// Links planted under archive names (dangling, or to another file) are taken names and never
// archives: the choice goes past them.
TEST(PakNames, LinksUnderArchiveNamesAreTakenAndNotListed) {
    TempDir dir;
    TempDir elsewhere;
    elsewhere.Write("victim.pak", "keep");
    for (int n = 1; n <= 2; ++n)
        ASSERT_EQ(::symlink((elsewhere.Path().string() + "/made-" + std::to_string(n)).c_str(),
                            (Folder(dir) + MakePakFileName("terra/alpha/", n)).c_str()),
                  0);
    ASSERT_EQ(
        ::symlink((elsewhere.Path().string() + "/victim.pak").c_str(), (Folder(dir) + "terra_alpha_03.pak").c_str()),
        0);
    // No link is listed, yet all three numbers count as taken, so the free name and the chosen
    // archive are both 04.
    EXPECT_TRUE(FindPakFiles(Folder(dir), "terra/alpha/").empty());
    EXPECT_EQ(GetFreePakFileName(Folder(dir), "terra/alpha/"), "terra_alpha_04.pak");
    EXPECT_EQ(FindPakWithRoom(Folder(dir), "terra/alpha/x.dds", 10), Folder(dir) + "terra_alpha_04.pak");
}

TEST(PakNames, ArchiveWithRoomStaysBelowTheLimitAndTheEntryCount) {
    TempDir dir;
    MakeArchive(dir, "planets_alpha_01.pak", 127'999'000);
    const std::string first = Folder(dir) + "planets_alpha_01.pak";
    const std::string second = Folder(dir) + "planets_alpha_02.pak";
    // 127,999,000 + 999 stays below 128,000,000, while + 1000 reaches it and falls back to the
    // free number 02.
    EXPECT_EQ(FindPakWithRoom(Folder(dir), "planets/alpha/a.dds", 999), first);
    EXPECT_EQ(FindPakWithRoom(Folder(dir), "planets/alpha/a.dds", 1000), second);

    // An archive that holds 65,535 entries takes no more, however small.
    MakeArchive(dir, "planets_alpha_02.pak", 1000, 65535);
    MakeArchive(dir, "planets_alpha_04.pak", 1000, 65534);
    // 02 is full by count and 04 has room, so an existing archive is chosen before the free number
    // 03.
    EXPECT_EQ(FindPakWithRoom(Folder(dir), "planets/alpha/a.dds", 1000), Folder(dir) + "planets_alpha_04.pak");
    // The count an open archive reports wins over its file.
    EXPECT_EQ(FindPakWithRoom(Folder(dir), "planets/alpha/a.dds", 1000,
                              [](const std::string&) { return std::uint32_t{65535}; }),
              Folder(dir) + "planets_alpha_03.pak");
}

TEST(PakNames, EndRecordIsFoundOnlyWhereItsBytesFit) {
    std::uint8_t tail[40] = {};
    ZipEndRecord record;
    record.totalEntries = 7;
    SerializeZipEndRecord(record, tail + 18);  // exactly fits
    // The search finds the record only when all of its bytes lie within the given length.
    ASSERT_EQ(FindZipEndRecord(tail, 40), std::optional<std::size_t>(18));
    EXPECT_EQ(ParseZipEndRecord(tail + 18).totalEntries, 7);
    EXPECT_FALSE(FindZipEndRecord(tail, 39).has_value());  // 21 bytes left
}

// A code combines a compression kind (0-1) and an encryption kind (0-2). Splitting an unlisted
// code sets both outputs to -1, and making a code from an out-of-range kind throws.
TEST(ContentFormat, CodeTable) {
    struct Row {
        int code, compression, encryption;
    };
    const Row valid[] = {{0, 0, 0}, {2, 1, 1}, {3, 0, 2}, {4, 0, 1}, {6, 1, 2}, {8, 1, 0}};
    for (const auto& r : valid) {
        int c = 9, e = 9;
        EXPECT_TRUE(SplitContentFormatCode(r.code, c, e)) << r.code;
        EXPECT_EQ(c, r.compression) << r.code;
        EXPECT_EQ(e, r.encryption) << r.code;
        EXPECT_EQ(MakeContentFormatCode(r.compression, r.encryption), r.code);
    }
    for (int code : {1, 5, 7, 9, 100, -1}) {
        int c = 0, e = 0;
        EXPECT_FALSE(SplitContentFormatCode(code, c, e)) << code;
        EXPECT_EQ(c, -1);
        EXPECT_EQ(e, -1);
    }
    for (auto [c, e] : {std::pair{2, 0}, {-1, 0}, {0, 3}, {0, -1}})
        EXPECT_THROW(MakeContentFormatCode(c, e), Vel::Exception);
}
