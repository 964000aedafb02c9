// Two players of one group, each with their own process and user id, write one shared content
// folder at once, the way the download writer and the clean-up do: each new file goes to the
// group's first archive with room that is not busy, archives are held for a flush cycle, and
// the clean-up removes entries and compacts every archive the other process does not hold.
// Afterwards every entry is where it should be with its bytes, and the archives pass both our
// reader and Python's zipfile.
#include <gtest/gtest.h>

#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "delivery/archive/Zip.h"
#include "foundation/data/Crc32.h"
#include "foundation/data/PakNames.h"
#include "foundation/data/ZipEndRecord.h"
#include "tests/support/TempDir.h"

using Vel::Zip;
using Vel::ZipEntry;

namespace {

constexpr gid_t kGroup = 4242;
constexpr uid_t kFirst = 4201;
constexpr uid_t kSecond = 4202;
constexpr int kPerCycle = 8;
constexpr std::size_t kLargest = 20000;
// A child still running after this is killed by its alarm, and the test fails.
constexpr unsigned kBoundSeconds = 120;

std::string Content(const std::string& name) {
    std::seed_seq seed(name.begin(), name.end());
    std::mt19937 rng(seed);
    std::string s(1000 + rng() % (kLargest - 1000), '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

std::string Name(uid_t player, int round, int k) {
    return "g/x/p" + std::to_string(player) + "_" + std::to_string(round) + "_" + std::to_string(k);
}

// Downloads as the writer does: new entries go to the first archive with room that nobody else
// holds, and each flush cycle ends by letting the archives go.
void Download(const std::string& folder, uid_t player, int round, int count) {
    for (int first = 0; first < count; first += kPerCycle) {
        std::map<std::string, std::unique_ptr<Zip>> held;
        std::set<std::string> busy;
        for (int k = first; k < std::min(count, first + kPerCycle); ++k) {
            const std::string name = Name(player, round, k);
            const std::string data = Content(name);
            const auto counter = [&](const std::string& path) -> std::uint32_t {
                if (busy.count(path) != 0) return kZipMaxEntries;
                if (const auto open = held.find(path); open != held.end())
                    return static_cast<std::uint32_t>(open->second->GetEntryCount());
                std::uint32_t n = 0;
                return ReadZipEntryCount(path, n) ? n : 0;
            };
            for (;;) {
                const std::string target =
                    FindPakWithRoom(folder, name, static_cast<std::uint32_t>(data.size()), counter);
                if (held.count(target) == 0) {
                    try {
                        held.emplace(target, std::make_unique<Zip>(target, Vel::kZipWritable));
                    } catch (const Zip::BusyException&) {
                        busy.insert(target);
                        continue;
                    }
                }
                const auto size = static_cast<std::uint32_t>(data.size());
                held[target]->AddEntry(name, 0, Crc32(data.data(), data.size()), size, size, data.data(), size);
                break;
            }
        }
    }
}

// The clean-up: removes the given entries where it finds them and compacts every archive,
// passing over those the other process holds until it has had each once.
void CleanUp(const std::string& folder, const std::set<std::string>& remove) {
    std::set<std::string> done;
    for (;;) {
        bool all = true;
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            const std::string path = entry.path().string();
            if (entry.path().extension() != ".pak" || done.count(path) != 0) continue;
            try {
                Zip zip(path, Vel::kZipRecover | Vel::kZipWritable);
                for (const ZipEntry& e : zip.GetEntries())
                    if (remove.count(e.name) != 0) zip.RemoveEntry(e.name);
                zip.Compact(nullptr);
                done.insert(path);
            } catch (const Zip::BusyException&) {
                all = false;
            }
        }
        if (all) return;
        ::sched_yield();
    }
}

pid_t AsPlayer(uid_t player, const std::function<void()>& work) {
    const pid_t child = ::fork();
    if (child != 0) return child;
    ::alarm(kBoundSeconds);
    const gid_t groups[] = {kGroup};
    if (::setgroups(1, groups) != 0 || ::setresgid(kGroup, kGroup, kGroup) != 0 ||
        ::setresuid(player, player, player) != 0)
        ::_exit(3);
    ::umask(002);
    try {
        work();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "player %u: %s\n", static_cast<unsigned>(player), e.what());
        ::_exit(1);
    } catch (...) {
        ::_exit(2);
    }
    ::_exit(0);
}

void ExpectClean(pid_t child, const char* what) {
    int status = -1;
    ASSERT_EQ(::waitpid(child, &status, 0), child) << what;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << what << ": status " << status;
}

}  // namespace

TEST(SharedContentFolder, TwoPlayersDownloadingAndCompactingAtOnceLoseNothingAndDamageNothing) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as two players";
    Vel::Test::TempDir dir("shared-content");
    ASSERT_EQ(::chmod(dir.Path().c_str(), 0755), 0);
    const std::string folder = (dir / "dynamic_content").string() + "/";
    ASSERT_EQ(::mkdir(folder.c_str(), 0777), 0);
    ASSERT_EQ(::chown(folder.c_str(), 0, kGroup), 0);
    ASSERT_EQ(::chmod(folder.c_str(), 02775), 0);

    // Both download at once, then the first cleans up (removing a third of its own files) while
    // the second downloads more.
    constexpr int kFiles = 96;
    std::set<std::string> removed;
    for (int k = 0; k < kFiles; k += 3) removed.insert(Name(kFirst, 0, k));
    {
        const pid_t a = AsPlayer(kFirst, [&] { Download(folder, kFirst, 0, kFiles); });
        const pid_t b = AsPlayer(kSecond, [&] { Download(folder, kSecond, 0, kFiles); });
        ExpectClean(a, "first player's download");
        ExpectClean(b, "second player's download");
    }
    {
        const pid_t a = AsPlayer(kFirst, [&] { CleanUp(folder, removed); });
        const pid_t b = AsPlayer(kSecond, [&] { Download(folder, kSecond, 1, kFiles); });
        ExpectClean(a, "first player's clean-up");
        ExpectClean(b, "second player's download during the clean-up");
    }

    std::set<std::string> expected;
    for (int k = 0; k < kFiles; ++k) {
        if (removed.count(Name(kFirst, 0, k)) == 0) expected.insert(Name(kFirst, 0, k));
        expected.insert(Name(kSecond, 0, k));
        expected.insert(Name(kSecond, 1, k));
    }
    std::multiset<std::string> found;
    std::uint64_t dead = 0;
    std::string archives;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const std::string path = entry.path().string();
        ASSERT_EQ(entry.path().extension(), ".pak") << path << " (a marker left behind?)";
        archives += " '" + path + "'";
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0664u) << path;
        EXPECT_EQ(st.st_gid, kGroup) << path;
        Zip zip(path, Vel::kZipCheckOffsets);
        std::uint64_t used = kZipEndRecordSize;
        for (const ZipEntry& e : zip.GetEntries()) {
            found.insert(e.name);
            const auto bytes = zip.ReadEntry(e);
            EXPECT_EQ(Crc32(bytes->GetData(), bytes->GetSize()), e.crc32) << e.name;
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes->GetData()), bytes->GetSize()), Content(e.name))
                << e.name;
            used += e.Extent() + Vel::kZipCentralHeaderSize + e.nameLength;
        }
        dead += static_cast<std::uint64_t>(st.st_size) - used;
    }
    EXPECT_EQ(found, std::multiset<std::string>(expected.begin(), expected.end()));
    // Space no entry uses: at most what one flush cycle writes.
    EXPECT_LE(dead, std::uint64_t{kPerCycle} * kLargest);
    RecordProperty("dead_bytes", std::to_string(dead));
    std::printf("dead space: %llu bytes in%s\n", static_cast<unsigned long long>(dead), archives.c_str());

    // Python's reader agrees: every entry's CRC is right.
    if (std::system("command -v python3 >/dev/null") == 0) {
        const std::string check =
            "python3 -c 'import sys, zipfile\n"
            "for p in sys.argv[1:]:\n"
            "    assert zipfile.ZipFile(p).testzip() is None, p\n'" +
            archives;
        EXPECT_EQ(std::system(check.c_str()), 0);
    }
}
