#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "delivery/content/ArchiveRooms.h"
#include "foundation/data/PakNames.h"
#include "foundation/data/ZipEndRecord.h"
#include "tests/support/TempDir.h"

using Vel::ContentDownload::ArchiveRooms;
using Vel::Test::TempDir;

namespace {

constexpr const char* kEntry = "planets/alpha/a.dds";

std::string Folder(const TempDir& dir) { return dir.Path().string() + "/"; }

// A sparse file of the given size whose last 22 bytes are an end record listing `entries`, as
// another launcher's flush would leave it.
void MakeArchive(const TempDir& dir, const std::string& name, std::uint64_t size, std::uint16_t entries = 1) {
    const auto path = dir / name;
    std::filesystem::remove(path);
    dir.Write(name, "");
    std::filesystem::resize_file(path, size);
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

// The writer holds these archives open, with these entry counts.
struct Held {
    std::optional<std::uint32_t> operator()(const std::string& path) const {
        return open.count(path) != 0 ? std::optional<std::uint32_t>(count) : std::nullopt;
    }
    std::set<std::string> open;
    std::uint32_t count = 1;
};

}  // namespace

// The choice is the one FindPakWithRoom makes, for every mix of full, counted-full, linked and
// open archives.
TEST(ArchiveRooms, ChoosesWhatFindPakWithRoomChooses) {
    struct Case {
        const char* what;
        std::uint32_t entrySize;
        bool firstHeldFull;  // the writer's open 01 holds every entry it may
    };
    const Case cases[] = {
        {"a small entry fits the nearly full first", 999, false},
        {"a larger one goes past it", 1000, false},
        {"past one whose end record counts every entry", 5000, false},
        {"an open archive's own count wins over its file", 999, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        MakeArchive(dir, "planets_alpha_01.pak", kPakSizeLimit - 1000);
        MakeArchive(dir, "planets_alpha_02.pak", 4000, 65535);
        ASSERT_EQ(::symlink("nowhere", (dir / "planets_alpha_03.pak").c_str()), 0);
        MakeArchive(dir, "planets_alpha_04.pak", kPakSizeLimit - 4000);
        Held held;
        if (c.firstHeldFull) {
            held.open.insert(Folder(dir) + "planets_alpha_01.pak");
            held.count = kZipMaxEntries;
        }
        const auto counter = [&](const std::string& path) {
            std::uint32_t n = 0;
            if (const auto h = held(path)) return *h;
            return ReadZipEntryCount(path, n) ? n : 0u;
        };
        ArchiveRooms rooms;
        EXPECT_EQ(rooms.Choose(Folder(dir), kEntry, c.entrySize, held),
                  FindPakWithRoom(Folder(dir), kEntry, c.entrySize, counter));
    }
}

// Within a batch the writer counts what it wrote: an archive it fills is left for a new one
// before its file says so, and a busy one is passed over.
TEST(ArchiveRooms, WhatTheWriterWroteAndWhatIsBusyCountAtOnce) {
    TempDir dir;
    MakeArchive(dir, "planets_alpha_01.pak", kPakSizeLimit - 500);
    const std::string first = Folder(dir) + "planets_alpha_01.pak";
    Held held{{first}};
    ArchiveRooms rooms;
    ASSERT_EQ(rooms.Choose(Folder(dir), kEntry, 300, held), first);
    rooms.Wrote(first, kEntry, 300);
    // 300 + its header and name are in the file now: 300 more would pass the limit.
    const std::string second = rooms.Choose(Folder(dir), kEntry, 300, held);
    EXPECT_EQ(second, Folder(dir) + "planets_alpha_02.pak");
    // The new name is taken by another launcher as it opens it: the next is new too.
    rooms.Busy(second, kEntry);
    dir.Write("planets_alpha_02.pak", "theirs");
    EXPECT_EQ(rooms.Choose(Folder(dir), kEntry, 300, held), Folder(dir) + "planets_alpha_03.pak");
}

// Another launcher writes the shared folder after a batch looked at an archive: one it filled,
// or turned into a link, is not chosen from what the batch saw of it, in that batch or the next.
TEST(ArchiveRooms, AnArchiveChangedByAnotherLauncherIsLookedAtAgainBeforeItIsChosen) {
    struct Case {
        const char* what;
        void (*change)(const TempDir& dir, const std::string& name);
    };
    const Case cases[] = {
        {"filled to the size limit",
         [](const TempDir& dir, const std::string& name) { MakeArchive(dir, name, kPakSizeLimit - 10); }},
        {"every entry taken", [](const TempDir& dir, const std::string& name) { MakeArchive(dir, name, 9000, 65535); }},
        {"a link in its place",
         [](const TempDir& dir, const std::string& name) {
             std::filesystem::remove(dir / name);
             ASSERT_EQ(::symlink("elsewhere", (dir / name).c_str()), 0);
         }},
    };
    for (const auto& c : cases) {
        for (const bool nextBatch : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (nextBatch ? ", next batch" : ", same batch"));
            TempDir dir;
            MakeArchive(dir, "planets_alpha_01.pak", kPakSizeLimit - 5000);
            const std::string theirs = Folder(dir) + "planets_alpha_01.pak";
            const Held none;
            ArchiveRooms rooms;
            // Looked at and passed over: too large for the room left.
            ASSERT_EQ(rooms.Choose(Folder(dir), kEntry, 6000, none), Folder(dir) + "planets_alpha_02.pak");
            c.change(dir, "planets_alpha_01.pak");
            if (nextBatch) rooms.BeginBatch();
            EXPECT_EQ(rooms.Choose(Folder(dir), kEntry, 100, none), Folder(dir) + "planets_alpha_02.pak");
        }
    }
}
