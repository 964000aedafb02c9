// The memory of reading the update list "client_files.xml" as the update run reads it, by the
// list's size: 10,000, 100,000, 200,000 and 300,000 entries (the most ReadFileList takes), or
// the counts given on the command line.
//
// Each count runs in a child process of its own (this program again), so that its peak is its
// own. The child sets up the heap as the launcher does (LimitAllocatorArenas,
// FixHeapThresholds), makes the list's text in one block of its exact size (the form make-site
// writes: about 168 bytes an entry, a path of 21 bytes, so 200,000 entries are 33.6 MB), then,
// on a thread of its own like the update manager's pool thread, reads it with ReadFileList,
// lets the text go as GetUpdateList does and reads /proc/self/status. It prints one line:
//   entries, text_MB      the list and its text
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
#include <string>
#include <thread>
#include <vector>

#include "delivery/content/DownloadQueue.h"
#include "delivery/update/FileList.h"
#include "foundation/runtime/FreeMemory.h"

extern char** environ;

namespace {

constexpr double kMegabyte = 1e6;
constexpr std::size_t kDefaultCounts[] = {10000, 100000, 200000, 300000};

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

int FormatEntry(char* out, std::size_t room, std::size_t i) {
    return std::snprintf(out, room,
                         "  <file path=\"data/r%03zu/f%06zu.bin\" sha1=\"%s\" sha1_zip=\"%s\" size=\"%zu\" "
                         "size_zip=\"%zu\"/>\n",
                         i / 1000 % 1000, i, kSha, kShaZip, 10000 + i % 90000, 10000 + i * 7 % 90000);
}

// The list of `count` entries in one block of its exact size.
std::string MakeListText(std::size_t count) {
    static const char kHead[] =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<files version=\"1.0.0.1\" client_crc=\"0badf00d\" "
        "client_crc64=\"0badf00d\">\n";
    static const char kTail[] = "</files>\n";
    char line[256];
    std::size_t size = sizeof kHead - 1 + sizeof kTail - 1;
    for (std::size_t i = 0; i < count; ++i) size += static_cast<std::size_t>(FormatEntry(line, sizeof line, i));
    std::string text;
    text.reserve(size);
    text += kHead;
    for (std::size_t i = 0; i < count; ++i)
        text.append(line, static_cast<std::size_t>(FormatEntry(line, sizeof line, i)));
    text += kTail;
    return text;
}

int Child(std::size_t count) {
    // The launcher's own start-up setting of the allocator.
    Vel::ContentDownload::LimitAllocatorArenas();
    Vel::FixHeapThresholds();
    const std::size_t base = StatusBytes("VmRSS");
    std::string text = MakeListText(count);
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
        "file_list entries=%zu text_MB=%.1f parse_ms=%.0f peak_MB=%.1f parse_peak_MB=%.1f parse_peak_per_entry_B=%.0f "
        "held_MB=%.1f held_per_entry_B=%.0f\n",
        entries, textMb, parseMs, static_cast<double>(peak - base) / kMegabyte,
        static_cast<double>(peak - withText) / kMegabyte, static_cast<double>(peak - withText) / n,
        static_cast<double>(held - base) / kMegabyte, static_cast<double>(held - base) / n);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--child") == 0) return Child(std::strtoull(argv[2], nullptr, 10));
    std::vector<std::string> counts;
    for (int i = 1; i < argc; ++i) counts.emplace_back(argv[i]);
    if (counts.empty())
        for (std::size_t c : kDefaultCounts) counts.push_back(std::to_string(c));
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
