// The memory of reading the update list "client_files.xml" as the update run reads it, by the
// list's size: 10,000, 100,000, 200,000 and 300,000 entries (the most ReadFileList takes) with
// paths of 21 bytes, then 300,000 entries with paths of 185 bytes, which come near the 96 MiB
// the update run fetches at most; or the lists given on the command line as COUNT or
// COUNTxPATHBYTES (paths of 21 bytes or more).
//
// Each count runs in a child process of its own (this program again), so that its peak is its
// own. The child sets up the heap as the launcher does (LimitAllocatorArenas,
// FixHeapThresholds), makes the list's text in one block of its exact size (the form make-site
// writes: 169 bytes an entry with a path of 21 bytes, so 200,000 entries are 33.8 MB), then,
// on a thread of its own like the update manager's pool thread, reads it with ReadFileList,
// lets the text go and gives the free heap back as GetUpdateList does, and reads
// /proc/self/status. It prints one line:
//   entries, path_B,      the list, its paths' length and its text
//   text_MB
//   parse_ms              ReadFileList's wall time
//   peak_MB               VmHWM above the child's resident memory before the text was made
//   parse_peak_MB         VmHWM above the resident memory with the text made (what reading
//                         it adds to the text the run already holds), and per entry in bytes
//   held_MB               VmRSS above the same base once the text is let go: what the check of
//                         the installed files then holds, and per entry in bytes
// MB are 10^6 bytes. The peak is reset (/proc/self/clear_refs) after the text is made, so that
// making it does not count.

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "delivery/content/DownloadQueue.h"
#include "delivery/update/FileList.h"
#include "foundation/runtime/FreeMemory.h"

extern char** environ;

namespace {

constexpr double kMegabyte = 1e6;
constexpr const char* kDefaultLists[] = {"10000", "100000", "200000", "300000", "300000x185"};
constexpr std::size_t kShortPath = 21;  // "data/r000/f000000.bin"

// A field of /proc/self/status in bytes ("VmRSS:   1234 kB"), or 0.
std::size_t StatusBytes(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::size_t n = std::strlen(field);
    while (std::getline(status, line))
        if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':')
            return std::strtoull(line.c_str() + n + 1, nullptr, 10) * 1024;
    return 0;
}

// Resets VmHWM to the current VmRSS; false where the kernel does not allow it.
bool ResetPeak() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    return static_cast<bool>(clear);
}

const char kSha[] = "000102030405060708090a0b0c0d0e0f10111213";
const char kShaZip[] = "ffeeddccbbaa99887766554433221100ffeeddcc";

// An entry whose path is `pathBytes` long (21 or more: "data/r000/" + padding + "f000000.bin").
int FormatEntry(char* out, std::size_t room, std::size_t i, const std::string& padding) {
    return std::snprintf(out, room,
                         "  <file path=\"data/r%03zu/%sf%06zu.bin\" sha1=\"%s\" sha1_zip=\"%s\" size=\"%zu\" "
                         "size_zip=\"%zu\"/>\n",
                         i / 1000 % 1000, padding.c_str(), i, kSha, kShaZip, 10000 + i % 90000, 10000 + i * 7 % 90000);
}

// The list of `count` entries in one block of its exact size.
std::string MakeListText(std::size_t count, std::size_t pathBytes) {
    static const char kHead[] =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<files version=\"1.0.0.1\" client_crc=\"0badf00d\" "
        "client_crc64=\"0badf00d\">\n";
    static const char kTail[] = "</files>\n";
    const std::string padding(pathBytes - kShortPath, 'p');
    char line[512];
    std::size_t size = sizeof kHead - 1 + sizeof kTail - 1;
    for (std::size_t i = 0; i < count; ++i)
        size += static_cast<std::size_t>(FormatEntry(line, sizeof line, i, padding));
    std::string text;
    text.reserve(size);
    text += kHead;
    for (std::size_t i = 0; i < count; ++i)
        text.append(line, static_cast<std::size_t>(FormatEntry(line, sizeof line, i, padding)));
    text += kTail;
    return text;
}

int Child(std::size_t count, std::size_t pathBytes) {
    // The launcher's own start-up setting of the allocator.
    Vel::ContentDownload::LimitAllocatorArenas();
    Vel::FixHeapThresholds();
    const std::size_t base = StatusBytes("VmRSS");
    std::string text = MakeListText(count, pathBytes);
    const std::size_t withText = StatusBytes("VmRSS");
    if (!ResetPeak()) {
        std::fprintf(stderr, "file_list_bench: cannot reset the peak (/proc/self/clear_refs)\n");
        return 1;
    }
    const double textMb = static_cast<double>(text.size()) / kMegabyte;
    std::size_t entries = 0;
    double parseMs = 0;
    std::size_t peak = 0;
    std::size_t held = 0;
    bool read = false;
    // The update run reads the list on the update manager's pool thread.
    std::thread run([&] {
        const auto t0 = std::chrono::steady_clock::now();
        try {
            const FileList list = ReadFileList(text);
            parseMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
            std::string().swap(text);
            Vel::ReturnFreeMemoryToSystem();
            peak = StatusBytes("VmHWM");
            held = StatusBytes("VmRSS");
            entries = list.files.size();
            read = true;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "file_list_bench: the list of %zu entries was refused: %s\n", count, e.what());
        }
    });
    run.join();
    if (!read) return 1;
    const double n = static_cast<double>(entries);
    std::printf(
        "file_list entries=%zu path_B=%zu text_MB=%.1f parse_ms=%.0f peak_MB=%.1f parse_peak_MB=%.1f "
        "parse_peak_per_entry_B=%.0f "
        "held_MB=%.1f held_per_entry_B=%.0f\n",
        entries, pathBytes, textMb, parseMs, static_cast<double>(peak - base) / kMegabyte,
        static_cast<double>(peak - withText) / kMegabyte, static_cast<double>(peak - withText) / n,
        static_cast<double>(held - base) / kMegabyte, static_cast<double>(held - base) / n);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--child") == 0) {
        char* end = nullptr;
        const std::size_t count = std::strtoull(argv[2], &end, 10);
        const std::size_t pathBytes = *end == 'x' ? std::strtoull(end + 1, nullptr, 10) : kShortPath;
        if (count == 0 || pathBytes < kShortPath || pathBytes > 400) {
            std::fprintf(stderr, "file_list_bench: a list is COUNT or COUNTxPATHBYTES (21 to 400): %s\n", argv[2]);
            return 2;
        }
        return Child(count, pathBytes);
    }
    std::vector<std::string> counts;
    for (int i = 1; i < argc; ++i) counts.emplace_back(argv[i]);
    if (counts.empty()) counts.assign(std::begin(kDefaultLists), std::end(kDefaultLists));
    std::string self(4096, '\0');
    const ssize_t len = ::readlink("/proc/self/exe", self.data(), self.size() - 1);
    if (len <= 0) return 1;
    self.resize(static_cast<std::size_t>(len));
    int failed = 0;
    for (std::string& count : counts) {
        std::fflush(stdout);
        char childFlag[] = "--child";
        char* args[] = {self.data(), childFlag, count.data(), nullptr};
        pid_t pid = 0;
        int status = 0;
        if (::posix_spawn(&pid, self.c_str(), nullptr, nullptr, args, environ) != 0 ||
            ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            ++failed;
    }
    return failed == 0 ? 0 : 1;
}
