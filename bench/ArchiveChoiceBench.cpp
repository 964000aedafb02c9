// The write thread's cost per file as the archives of a group fill: the choice of the archive
// that takes a new entry, the walk to its folder and the entry's write into the held archive,
// with 0 to 96 archives of the group already full. Two sides on the same work:
//   per file   what the writer did for every file: a look at every archive of the group (a stat
//              each, and the end record of each it does not hold) and the content folder's
//              chain opened again
//   per cycle  the writer's ArchiveRooms: the disk read once per batch at most, the folder
//              opened once per cycle
// Each row writes the same files (1 KiB, random) into the group's archives, held open as the
// writer holds them, in cycles of 2,000 files (batches of 32) that each end with a flush; the
// CPU time is the thread's own (CLOCK_THREAD_CPUTIME_ID), printed with the wall time and the
// 1-minute load before and after the row. After every row every entry is read back and its
// CRC-32 checked; a fault fails the run. No ratio is printed: compare the CPU columns, and only
// on a machine whose load stays below its cores.
//
// Run: cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTRAILSTARTER_BUILD_BENCH=ON
//      -DTRAILSTARTER_BUILD_TESTS=OFF && cmake --build build/bench --target archive_choice_bench
//      && build/bench/bench/archive_choice_bench [FILES [per-file|per-cycle [FULL]]]

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "delivery/archive/Zip.h"
#include "delivery/content/ArchiveRooms.h"
#include "foundation/data/Crc32.h"
#include "foundation/data/PakNames.h"
#include "foundation/data/ZipEndRecord.h"
#include "foundation/files/Paths.h"
#include "foundation/files/SharedFolder.h"

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kFileSize = 1024;
constexpr int kCycleFiles = 2000;
constexpr int kBatchFiles = 32;
constexpr const char* kGroup = "planets/alpha/";
constexpr int kFullCounts[] = {0, 8, 32, 96};

double ThreadCpuSeconds() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double Load() {
    double load[1] = {0};
    return ::getloadavg(load, 1) == 1 ? load[0] : -1;
}

// A full archive as the folder holds it: the odd ones at the size limit (a stat tells), the
// even ones small with every entry taken (their end record tells). Sparse: no data on disk.
void MakeFullArchive(const std::string& folder, int number) {
    const std::string path = folder + MakePakFileName(kGroup, number);
    const std::uint64_t size = number % 2 != 0 ? kPakSizeLimit : 4096;
    { std::ofstream(path, std::ios::binary | std::ios::trunc); }
    fs::resize_file(path, size);
    ZipEndRecord record;
    record.entriesOnDisk = record.totalEntries = static_cast<std::uint16_t>(kZipMaxEntries);
    std::uint8_t bytes[kZipEndRecordSize];
    SerializeZipEndRecord(record, bytes);
    std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(static_cast<std::streamoff>(size - kZipEndRecordSize));
    f.write(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

// The writer's choice as it was: every archive of the group looked at for every file.
std::string ChoosePerFile(const std::vector<std::string>& paths, const std::string& folder, const std::string& name,
                          std::uint32_t size, const std::map<std::string, std::unique_ptr<Vel::Zip>>& held) {
    for (const auto& path : paths) {
        if (FileSize(path) + size >= kPakSizeLimit) continue;
        std::uint32_t count = 0;
        if (const auto open = held.find(path); open != held.end())
            count = static_cast<std::uint32_t>(open->second->GetEntryCount());
        else if (!ReadZipEntryCount(path, count))
            count = 0;
        if (count < kZipMaxEntries) return path;
    }
    return GetFreePakPath(folder, PakGroupOf(name));
}

struct Row {
    double cpu = 0;
    double wall = 0;
    double loadBefore = 0;
    double loadAfter = 0;
};

Row Write(const std::string& folder, int files, bool perCycle, const std::vector<std::uint8_t>& bytes) {
    Row row;
    row.loadBefore = Load();
    const auto start = std::chrono::steady_clock::now();
    const double cpu = ThreadCpuSeconds();
    for (int first = 0; first < files; first += kCycleFiles) {
        std::map<std::string, std::unique_ptr<Vel::Zip>> held;
        Vel::ContentDownload::ArchiveRooms rooms;
        std::vector<std::string> listed = ListPakPaths(folder, kGroup);
        bool folderOpened = false;
        const auto heldCount = [&](const std::string& path) -> std::optional<std::uint32_t> {
            const auto open = held.find(path);
            if (open == held.end()) return std::nullopt;
            return static_cast<std::uint32_t>(open->second->GetEntryCount());
        };
        for (int k = first; k < std::min(files, first + kCycleFiles); ++k) {
            if ((k - first) % kBatchFiles == 0) rooms.BeginBatch();
            const std::string name = std::string(kGroup) + "f" + std::to_string(k);
            const auto size = static_cast<std::uint32_t>(kFileSize);
            std::string target;
            if (perCycle) {
                target = rooms.Choose(folder, name, size, heldCount);
                if (!folderOpened) FileFolder::Of(folder, true);
                folderOpened = true;
            } else {
                target = ChoosePerFile(listed, folder, name, size, held);
                // A new one joins the cycle's list, as it did in the writer.
                if (const auto at = std::lower_bound(listed.begin(), listed.end(), target);
                    at == listed.end() || *at != target)
                    listed.insert(at, target);
                FileFolder::Of(folder, true);
            }
            auto open = held.find(target);
            if (open == held.end())
                open = held.emplace(target, std::make_unique<Vel::Zip>(target, Vel::kZipWritable)).first;
            const std::uint8_t* data = bytes.data() + static_cast<std::size_t>(k) % (bytes.size() - kFileSize);
            open->second->AddEntry(name, 0, Crc32(data, kFileSize), size, size, data, size);
            if (perCycle) rooms.Wrote(target, name, size);
        }
        for (auto& [path, zip] : held) zip->FlushChanges();
    }
    row.cpu = ThreadCpuSeconds() - cpu;
    row.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    row.loadAfter = Load();
    return row;
}

// Every file written is in the group's archives once, with its bytes: the faults found.
int Check(const std::string& folder, int files, const std::vector<std::uint8_t>& bytes) {
    int found = 0;
    int faults = 0;
    for (const auto& path : ListPakPaths(folder, kGroup)) {
        std::uint32_t count = 0;
        if (ReadZipEntryCount(path, count) && count == kZipMaxEntries) continue;  // made full above
        if (FileSize(path) >= kPakSizeLimit) continue;
        Vel::Zip zip(path, 0);
        for (const auto& e : zip.GetEntries()) {
            const int k = std::atoi(e.name.c_str() + std::string(kGroup).size() + 1);
            const std::uint8_t* data = bytes.data() + static_cast<std::size_t>(k) % (bytes.size() - kFileSize);
            const auto stored = zip.ReadEntry(e);
            if (e.crc32 != Crc32(data, kFileSize) || Crc32(stored->GetData(), stored->GetSize()) != e.crc32) ++faults;
            ++found;
        }
    }
    return faults + (found != files ? 1 : 0);
}

}  // namespace

int main(int argc, char** argv) {
    const int files = argc > 1 ? std::atoi(argv[1]) : 20000;
    // "per-file" or "per-cycle" runs that side alone (to count its system calls, say).
    const std::string only = argc > 2 ? argv[2] : "";
    // And only the row with that many full archives.
    const int onlyFull = argc > 3 ? std::atoi(argv[3]) : -1;
    const fs::path work = Bench::WorkDir("archivechoice");
    const std::vector<std::uint8_t> bytes = Bench::RandomBytes(1 << 20, 7);
    std::printf("%d files of %zu bytes, cycles of %d, batches of %d; %ld cores\n", files, kFileSize, kCycleFiles,
                kBatchFiles, ::sysconf(_SC_NPROCESSORS_ONLN));
    std::printf("%-12s %-10s %12s %10s %14s\n", "full before", "side", "CPU us/file", "wall s", "load 1 min");
    int faults = 0;
    for (int full : kFullCounts) {
        if (onlyFull >= 0 && full != onlyFull) continue;
        for (bool perCycle : {false, true}) {
            if (!only.empty() && only != (perCycle ? "per-cycle" : "per-file")) continue;
            std::error_code ec;
            fs::remove_all(work / "shared", ec);
            const std::string shared = (work / "shared").string();
            SetSharedFolder(shared);
            const std::string folder = shared + "/public_users_data/dynamic_content/";
            fs::create_directories(folder);
            for (int n = 1; n <= full; ++n) MakeFullArchive(folder, n);
            const Row row = Write(folder, files, perCycle, bytes);
            const int rowFaults = Check(folder, files, bytes);
            faults += rowFaults;
            std::printf("%-12d %-10s %12.2f %10.3f %6.2f -> %5.2f%s\n", full, perCycle ? "per cycle" : "per file",
                        row.cpu / files * 1e6, row.wall, row.loadBefore, row.loadAfter,
                        rowFaults != 0 ? "  CRC FAULTS" : "");
            std::fflush(stdout);
        }
    }
    std::printf("checked: %d faults\n", faults);
    std::error_code ec;
    fs::remove_all(work, ec);
    return faults == 0 ? 0 : 1;
}
