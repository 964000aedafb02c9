/*
 * Finds crash dumps matching two patterns, asks the player whether to send each one, and posts it
 * with its log to the crash-report service. Files are read only through ReadCrashFile, which
 * admits the user's own regular files up to kMaxReportFile. On OK, SendCrashReport loops until the
 * post succeeds or the player stops retrying; each try builds a zip of dump and log, an XML
 * crashInfo document and a form body. A sent or declined report, or an empty dump, is deleted with
 * its log, while a failed one stays to be offered again.
 */
#include "launcher/window/CrashReports.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "delivery/archive/Deflate.h"
#include "delivery/net/HttpClient.h"
#include "delivery/net/ServiceEndpoints.h"
#include "delivery/archive/Zip.h"
#include "foundation/data/ContentFormat.h"
#include "foundation/data/Crc32.h"
#include "foundation/core/CrashHandler.h"
#include "foundation/core/Exception.h"
#include "foundation/text/LocalizedStrings.h"
#include "foundation/data/MemoryStream.h"
#include "foundation/files/Paths.h"
#include "foundation/config/SiteName.h"
#include "foundation/core/StringUtils.h"
#include "foundation/runtime/SystemInfo.h"
#include "foundation/time/TimeStamp.h"
#include "foundation/runtime/VelURI.h"
#include "platform/Prompt.h"

namespace Vel {
namespace {

using Platform::PromptButtons;
using Platform::PromptIcon;

constexpr const char* kRetryQuestion = "Failed sending error crash report. Retry?";
// The largest dump or log the report reads into memory.
constexpr std::uint64_t kMaxReportFile = 256u * 1024 * 1024;

// Writes an element's opening tag when made and its closing tag when it ends; the forms with a
// value write the escaped value right after the opening tag.
class XmlElementWriter {
public:
    XmlElementWriter(std::ostream& out, std::string name) : out_(out), name_(std::move(name)) {
        out_ << '<' << name_ << '>';
    }
    // The value forms delegate to the name-only form, so the escaped text goes between the opening
    // tag and the closing tag the destructor writes.
    XmlElementWriter(std::ostream& out, std::string name, const std::string& value) : XmlElementWriter(out, name) {
        out_ << XmlEscapeUtf8(value);
    }
    XmlElementWriter(std::ostream& out, std::string name, std::int64_t value)
        : XmlElementWriter(out, std::move(name), std::to_string(value)) {}
    XmlElementWriter(std::ostream& out, std::string name, std::uint64_t value)
        : XmlElementWriter(out, std::move(name), std::to_string(value)) {}
    XmlElementWriter(std::ostream& out, std::string name, bool value)
        : XmlElementWriter(out, std::move(name), std::string(value ? "1" : "0")) {}
    // A temporary writes a whole element in one statement, while a named writer keeps its element
    // open to the end of its scope.
    ~XmlElementWriter() { out_ << "</" << name_ << '>'; }
    XmlElementWriter(const XmlElementWriter&) = delete;
    XmlElementWriter& operator=(const XmlElementWriter&) = delete;

private:
    std::ostream& out_;
    std::string name_;
};

std::string Value(const std::map<std::string, std::string>& log, const std::string& key) {
    const auto it = log.find(key);
    // A missing key yields empty text, which the number helpers turn into 0.
    return it == log.end() ? std::string() : it->second;
}

// A whole-text decimal number, 0 when the text is not one or does not fit.
std::int64_t Int64Of(const std::string& text) {
    std::int64_t v = 0;
    // Example: "12" gives 12 and "12x" gives 0.
    return ParseInt64(text, v) ? v : 0;
}
std::int32_t Int32Of(const std::string& text) {
    const std::int64_t v = Int64Of(text);
    // Example: "3000000000" fits 64 bits but not 32, so the answer is 0.
    return v >= INT32_MIN && v <= INT32_MAX ? static_cast<std::int32_t>(v) : 0;
}

void AddFileToArchive(Zip& archive, const std::string& name, const std::string& bytes) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    VelMemoryStream deflated;
    // Raw deflate at level 9. The CRC and the stored size are of the uncompressed bytes, and the
    // packed count is of the deflated ones.
    const std::uint32_t packed = DeflateRaw(data, bytes.size(), deflated, 9);
    archive.AddEntry(name, MakeContentFormatCode(1, 0), Crc32(data, bytes.size()), packed,
                     static_cast<std::uint32_t>(bytes.size()), deflated.GetData(), packed);
}

CrashReportMachine DescribeMachine() {
    // CollectSystemInfo runs first so the getters below read gathered values.
    CollectSystemInfo();
    CrashReportMachine m;
    m.site = GetSiteName();
    // An empty site name falls back to kProductionSiteName.
    if (m.site.empty()) m.site = kProductionSiteName;
    m.osName = GetOsName();
    m.memoryMB = GetPhysicalMemoryMB();
    m.gfxName = GetGraphicsAdapterInfo().description;
    m.gfxDriver = GetGraphicsDriverVersion().ToString();
    m.sndName = GetSoundDeviceName();
    m.sndDriver = GetSoundDriverVersion().ToString();
    m.customerId = GetCustomerId();
    return m;
}

// The retry question, with why the report could not go when that is known.
bool Retry(const std::string& caption, const std::string& cause = {}) {
    // When a cause is given, it follows the question after a blank line. Only the Retry button
    // answers true.
    const std::string text = cause.empty() ? std::string(kRetryQuestion) : kRetryQuestion + std::string("\n\n") + cause;
    return Platform::GetPrompt().Show(text, caption, PromptButtons::RetryCancel, PromptIcon::Error) ==
           Platform::kIdRetry;
}

}  // namespace

std::string BuildCrashInfoDocument(const std::map<std::string, std::string>& log, const std::string& time,
                                   const CrashReportMachine& machine) {
    std::ostringstream out;
    {
        // root stays open while the children are written, and the inner block ends it before
        // out.str() is read; without the block the closing tag would be missing.
        XmlElementWriter root(out, "crashInfo");
        // Each unnamed writer is a temporary, so each line writes one complete child element, in
        // this order.
        XmlElementWriter(out, "time", time);
        XmlElementWriter(out, "site", machine.site);
        XmlElementWriter(out, "login", Value(log, "Login"));
        XmlElementWriter(out, "osName", machine.osName);
        XmlElementWriter(out, "memory", static_cast<std::uint64_t>(machine.memoryMB));
        XmlElementWriter(out, "gfxName", machine.gfxName);
        XmlElementWriter(out, "gfxDriver", machine.gfxDriver);
        XmlElementWriter(out, "sndName", machine.sndName);
        XmlElementWriter(out, "sndDriver", machine.sndDriver);
        XmlElementWriter(out, "exceptionAddress", Int64Of(Value(log, "ExceptionAddress")));
        XmlElementWriter(out, "clientVersion", Value(log, "Version"));
        // Coordinates, server and used memory are parsed as 32-bit and widened. Text that is not a
        // number, or is out of range, gives 0.
        XmlElementWriter(out, "posX", static_cast<std::int64_t>(Int32Of(Value(log, "PosX"))));
        XmlElementWriter(out, "posY", static_cast<std::int64_t>(Int32Of(Value(log, "PosY"))));
        XmlElementWriter(out, "posZ", static_cast<std::int64_t>(Int32Of(Value(log, "PosZ"))));
        XmlElementWriter(out, "serverID", static_cast<std::int64_t>(Int32Of(Value(log, "ServerID"))));
        XmlElementWriter(out, "customerID", machine.customerId);
        XmlElementWriter(out, "usedMemory", static_cast<std::int64_t>(Int32Of(Value(log, "UsedMemory"))));
        XmlElementWriter(out, "runningTime", Value(log, "RunningTime"));
        // Only the exact text "1" counts as true.
        XmlElementWriter(out, "client64bit", Value(log, "64Bit") == "1");
    }
    return out.str();
}

std::uint64_t GetCustomerId() {
    // Only the first line is read. Fewer than 16 characters, or a half that does not parse as hex,
    // gives 0.
    std::ifstream in("/etc/machine-id");
    std::string id;
    std::getline(in, id);
    if (id.size() < 16) return 0;
    std::uint32_t high = 0, low = 0;
    if (!ParseHexUInt32(id.substr(0, 8), high) || !ParseHexUInt32(id.substr(8, 8), low)) return 0;
    // Example: a line beginning 0000000100000002 gives high 1 and low 2, so the answer is
    // 4294967298.
    return (static_cast<std::uint64_t>(high) << 32) | low;
}

void CrashReports::ReportPendingCrashDumps(QWidget* parent) {
    try {
        // Dumps are offered one by one, every match of the first pattern before the second. An
        // Exception ends the whole pass.
        for (const char* pattern : {"solvenda*.dmp", "trailstarter*.dmp"})
            for (const auto& dump : ListCrashFiles(pattern)) SendCrashReport(parent, dump);
    } catch (const Exception&) {
        // The pass ends; what was not offered is offered next time.
    }
}

bool CrashReports::ReadCrashFile(const std::string& path, std::string& bytes, std::uint64_t* createdTicks) {
    // O_NONBLOCK: opening a FIFO put in the folder must not wait for a writer.
    const int fd = ::open(ToNativePath(path).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    // O_NOFOLLOW makes a symbolic link fail the open. Any failure returns false with bytes
    // untouched.
    if (fd < 0) return false;
    // The guard closes the descriptor on every return below.
    struct FdGuard {
        int fd;
        ~FdGuard() { ::close(fd); }
    } guard{fd};
    struct stat st {};
    // The checks run on the open descriptor, so the file read is the file checked: a regular file
    // owned by the effective user and no larger than kMaxReportFile.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_size < 0 ||
        static_cast<std::uint64_t>(st.st_size) > kMaxReportFile)
        return false;
    std::string data;
    data.reserve(static_cast<std::size_t>(st.st_size));
    char chunk[65536];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        data.append(chunk, static_cast<std::size_t>(n));
        // Checked again while reading, because the file may grow after fstat.
        if (data.size() > kMaxReportFile) return false;
    }
    if (createdTicks != nullptr) {
        struct statx sx {};
        if (::statx(fd, "", AT_EMPTY_PATH, STATX_BTIME | STATX_MTIME, &sx) != 0) return false;
        // Uses the birth time when the file system reports one, otherwise the modification time.
        const statx_timestamp t = (sx.stx_mask & STATX_BTIME) ? sx.stx_btime : sx.stx_mtime;
        // 100-ns ticks since 1601-01-01 UTC.
        constexpr std::int64_t kUnixEpochTicks = 116444736000000000;
        // Example: tv_sec 0 and tv_nsec 0 give exactly kUnixEpochTicks.
        const std::int64_t ticks = kUnixEpochTicks + t.tv_sec * 10'000'000 + t.tv_nsec / 100;
        // A negative total, from a time before the ticks' origin, fails the whole read.
        if (ticks < 0) return false;
        *createdTicks = static_cast<std::uint64_t>(ticks);
    }
    // bytes is written only on success, so callers see it unchanged after any false.
    bytes = std::move(data);
    return true;
}

bool CrashReports::SendCrashReport(QWidget* /*parent*/, const std::string& dumpPath) {
    const std::string logPath = ReplaceExtension(dumpPath, "log");
    // Only the user's own regular files count, read through the descriptor that was checked: a
    // link or someone else's file put in the folder is left alone and never sent.
    std::string logText, dumpBytes;
    // The log is read first. If either file fails the checks, both stay and false is returned.
    if (!ReadCrashFile(logPath, logText) || !ReadCrashFile(dumpPath, dumpBytes)) return false;
    if (dumpBytes.empty()) {
        DeleteCrashLog(dumpPath);  // nothing to send; it would be offered at every start
        return true;
    }
    // The dump was read only for the checks and the emptiness test; BuildCrashArchive reads it
    // again.
    dumpBytes.clear();

    std::map<std::string, std::string> log;
    ParseKeyValueText(logText, log);
    const std::string caption = LoadLocalizedString(116);
    const CrashReportMachine machine = DescribeMachine();
    // The prompt lists the machine and the log's exception address and version, with memoryMB
    // shown as a plain number.
    const std::string text = caption + "\n\n" + LoadLocalizedString(114) + "\n\n" + "OS = " + machine.osName + "\n" +
                             "Memory = " + std::to_string(machine.memoryMB) + "\n" +
                             "Graphics Adapter = " + machine.gfxName + "\n" +
                             "Graphics Adapter Driver Version = " + machine.gfxDriver + "\n" +
                             "Exception Address = " + std::to_string(Int64Of(Value(log, "ExceptionAddress"))) + "\n" +
                             "Version = " + Value(log, "Version") + "\n";
    // Any answer but OK deletes the dump and log, so a declined report is not offered again, and
    // counts as handled.
    if (Platform::GetPrompt().Show(text, caption, PromptButtons::OkCancel, PromptIcon::Error) != Platform::kIdOk) {
        DeleteCrashLog(dumpPath);
        return true;
    }

    // Every try reads the endpoint, the site and the log's time again and builds a new package.
    for (;;) {
        VelURI endpoint;
        try {
            endpoint = ParseServiceUrl(CrashReportAddress());
        } catch (const UnusableAddressException& e) {
            // Nothing can be sent to it: said with the parameter, and the dump stays.
            if (Retry(caption, e.Message())) continue;
            return false;
        }
        const std::string site = GetSiteName();
        std::uint64_t ticks = 0;
        std::string unused;
        // The log's creation time goes into the document. When it cannot be read, a default
        // TimeStamp is used.
        const TimeStamp created = ReadCrashFile(logPath, unused, &ticks)
                                      ? TimeStamp::FromFileTime(static_cast<std::int64_t>(ticks))
                                      : TimeStamp();
        std::string package;
        if (!BuildCrashArchive(dumpPath, logPath, package)) {
            if (Retry(caption)) continue;
            return false;
        }
        CrashReportMachine described = machine;
        // The site read on this try replaces the one from DescribeMachine, with the same fallback.
        described.site = site.empty() ? kProductionSiteName : site;
        // Both parts are URL-encoded form fields, and the zip is Base64 with lines of 76
        // characters.
        const std::string body = "crashInfo=" + UrlEncode(BuildCrashInfoDocument(log, created.ToString(), described)) +
                                 "&crashDump=" + UrlEncode(Base64Encode(package, 76));
        HttpRequestOptions options;
        options.headers["Content-Type"] = "text/html";
        // The cookie is sent only with a named site.
        if (!site.empty()) options.headers["Cookie"] = "alternatesrv=" + site;
        std::string answer;
        bool sent = false;
        // Only a successful post deletes the files; sent is not consulted here.
        if (HttpPostToString(endpoint, body, answer, options, sent)) {
            DeleteCrashLog(dumpPath);
            return true;
        }
        // Cancel leaves the dump for the next start.
        if (!Retry(caption)) return false;
    }
}

bool CrashReports::BuildCrashArchive(const std::string& dumpPath, const std::string& logPath, std::string& bytes) {
    std::string dump, log;
    if (!ReadCrashFile(dumpPath, dump) || dump.empty() || !ReadCrashFile(logPath, log)) return false;
    // The archive goes to a fixed crash.zip in the crash folder, replacing any earlier one.
    const std::string path = GetCrashFolder() + "crash.zip";
    TryDeleteFileIfPresent(path);
    try {
        {
            Zip archive(path, kZipWritable);
            AddFileToArchive(archive, GetFileName(dumpPath), dump);
            AddFileToArchive(archive, GetFileName(logPath), log);
        }
        // The archive is read back through ReadCrashFile, so it is held to the same owner, type
        // and size checks.
        return ReadCrashFile(path, bytes);
    } catch (const Exception&) {
        return false;
    }
}

void CrashReports::DeleteCrashLog(const std::string& dumpPath) {
    // Deletes the dump and the log of the same name with extension "log", each delete tried on its
    // own.
    TryDeleteFileIfPresent(dumpPath);
    TryDeleteFileIfPresent(ReplaceExtension(dumpPath, "log"));
}

}  // namespace Vel
