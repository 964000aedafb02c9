#include "delivery/update/ZipExtractor.h"
#include "platform/ScopedFd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "delivery/update/FileList.h"
#include "foundation/core/Exception.h"
#include "foundation/data/LittleEndian.h"
#include "platform/FileDurability.h"
#include "platform/LastError.h"

namespace Vel {
namespace {

struct Entry {
    zip_uint64_t index = 0;
    std::string name;
    std::string relative;  // with "/" only, no trailing separator
    bool directory = false;
    bool modeRecorded = false;
    std::uint32_t executeBits = 0;
};

[[noreturn]] void BadPackage(const std::string& why) { throw Exception(why); }

[[noreturn]] void FileFailure(const std::string& path, int error) {
    Platform::SetLastError(static_cast<unsigned>(error));
    throw FileException(path);
}

using Descriptor = Platform::ScopedFd;

// The modes of what is unpacked, whatever the player's umask: the updater installs them.
constexpr mode_t kFolderMode = 0755;
constexpr mode_t kFileMode = 0644;
constexpr mode_t kExecutableMode = 0755;

int OpenFolderElement(int parent, const std::string& element) {
    return ::openat(parent, element.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Opens the folder below root along elements, one element at a time from root's descriptor,
// making the missing ones. An element that is a symbolic link (or no folder) is a failure of the
// file system (ELOOP, ENOTDIR), so a link planted in the folder is never followed out of it.
Descriptor OpenFoldersBelow(int root, const std::filesystem::path& rootPath, const std::vector<std::string>& elements) {
    Descriptor current(::fcntl(root, F_DUPFD_CLOEXEC, 0));
    if (current.Get() < 0) FileFailure(rootPath.string(), errno);
    std::filesystem::path shown = rootPath;
    for (const std::string& element : elements) {
        shown /= element;
        int fd = OpenFolderElement(current.Get(), element);
        bool made = false;
        if (fd < 0 && errno == ENOENT) {
            made = ::mkdirat(current.Get(), element.c_str(), kFolderMode) == 0;
            if (!made && errno != EEXIST) FileFailure(shown.string(), errno);
            fd = OpenFolderElement(current.Get(), element);
        }
        if (fd < 0) FileFailure(shown.string(), errno);
        // The player's umask does not decide what the updater installs from here.
        if (made && ::fchmod(fd, kFolderMode) != 0) {
            const int error = errno;
            ::close(fd);
            FileFailure(shown.string(), error);
        }
        current = Descriptor(fd);
    }
    return current;
}

// Makes the caller's folder with its missing parents, each 0755 whatever the umask.
void MakeFolders(std::filesystem::path folder) {
    folder = folder.lexically_normal();
    if (!folder.has_filename() && folder.has_parent_path()) folder = folder.parent_path();
    std::vector<std::filesystem::path> missing;
    struct stat st;
    for (std::filesystem::path p = folder; !p.empty() && ::lstat(p.c_str(), &st) != 0; p = p.parent_path()) {
        if (errno != ENOENT) FileFailure(p.string(), errno);
        missing.push_back(p);
        if (p == p.parent_path()) break;
    }
    for (auto p = missing.rbegin(); p != missing.rend(); ++p) {
        if (::mkdir(p->c_str(), kFolderMode) != 0) {
            if (errno == EEXIST) continue;
            FileFailure(p->string(), errno);
        }
        if (::chmod(p->c_str(), kFolderMode) != 0) FileFailure(p->string(), errno);
    }
}

std::vector<std::string> SplitRelative(const std::string& relative) {
    std::vector<std::string> elements;
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = relative.find('/', start);
        elements.push_back(relative.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        if (slash == std::string::npos) return elements;
        start = slash + 1;
    }
}

// Reads exactly length bytes at offset; false on a short file or a read error.
bool ReadAt(int fd, std::uint64_t offset, std::uint8_t* out, std::size_t length) {
    while (length > 0) {
        const ssize_t n = ::pread(fd, out, length, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        out += n;
        offset += static_cast<std::uint64_t>(n);
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

constexpr std::uint32_t kLocalSignature = 0x04034b50;
constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kEnd64LocatorSignature = 0x07064b50;
constexpr std::uint32_t kEnd64Signature = 0x06064b50;
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kCentralSize = 46;
constexpr std::size_t kLocalSize = 30;
constexpr std::uint16_t kDataDescriptorFlag = 0x0008;
// The smallest data descriptor: CRC and two 32-bit sizes, no signature.
constexpr std::uint64_t kMinDescriptorSize = 12;

std::uint64_t Le64(const std::uint8_t* p) { return std::uint64_t{Le32(p)} | std::uint64_t{Le32(p + 4)} << 32; }

struct Directory {
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    std::uint64_t entries = 0;
};

// The central directory as the end record (or its 64-bit form) gives it.
std::optional<Directory> FindDirectory(int fd, std::uint64_t fileSize) {
    const std::size_t tail = static_cast<std::size_t>(std::min<std::uint64_t>(fileSize, kEndSize + 0xFFFF));
    if (tail < kEndSize) return std::nullopt;
    std::vector<std::uint8_t> bytes(tail);
    const std::uint64_t tailStart = fileSize - tail;
    if (!ReadAt(fd, tailStart, bytes.data(), tail)) return std::nullopt;
    // The last record whose comment fits in the file is the one readers take.
    for (std::size_t pos = tail - kEndSize + 1; pos-- > 0;) {
        const std::uint8_t* p = bytes.data() + pos;
        if (Le32(p) != kEndSignature || pos + kEndSize + Le16(p + 20) > tail) continue;
        Directory d{Le32(p + 16), Le32(p + 12), Le16(p + 10)};
        if (d.entries != 0xFFFF && d.size != 0xFFFFFFFF && d.offset != 0xFFFFFFFF) return d;
        const std::uint64_t end = tailStart + pos;
        std::uint8_t locator[20];
        std::uint8_t end64[56];
        if (end < sizeof locator || !ReadAt(fd, end - sizeof locator, locator, sizeof locator) ||
            Le32(locator) != kEnd64LocatorSignature || !ReadAt(fd, Le64(locator + 8), end64, sizeof end64) ||
            Le32(end64) != kEnd64Signature)
            return std::nullopt;
        return Directory{Le64(end64 + 48), Le64(end64 + 40), Le64(end64 + 32)};
    }
    return std::nullopt;
}

// Why the package's layout is not one a standard reader unpacks the same way, or "".
std::string CheckLayout(int fd, std::uint64_t entryCount) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return "package cannot be read";
    const auto fileSize = static_cast<std::uint64_t>(st.st_size);
    const std::optional<Directory> directory = FindDirectory(fd, fileSize);
    if (!directory || directory->entries != entryCount || directory->offset > fileSize ||
        directory->size > fileSize - directory->offset)
        return "inconsistent central directory";
    std::vector<std::uint8_t> central(static_cast<std::size_t>(directory->size));
    if (!ReadAt(fd, directory->offset, central.data(), central.size())) return "inconsistent central directory";

    struct Span {
        std::uint64_t begin;
        std::uint64_t end;
    };
    std::vector<Span> spans;
    std::size_t at = 0;
    for (std::uint64_t i = 0; i < entryCount; ++i) {
        if (central.size() - at < kCentralSize || Le32(&central[at]) != kCentralSignature)
            return "inconsistent central directory";
        const std::uint8_t* p = &central[at];
        const std::uint16_t flags = Le16(p + 8);
        std::uint64_t compressed = Le32(p + 20);
        const std::uint64_t uncompressed = Le32(p + 24);
        const std::size_t nameLength = Le16(p + 28);
        const std::size_t extraLength = Le16(p + 30);
        const std::size_t commentLength = Le16(p + 32);
        std::uint64_t offset = Le32(p + 42);
        if (central.size() - at - kCentralSize < nameLength + extraLength + commentLength)
            return "inconsistent central directory";
        const std::string name(reinterpret_cast<const char*>(p + kCentralSize), nameLength);
        // The 64-bit sizes and offset stand in the extra field, in this order, when the
        // 32-bit fields are full.
        const std::uint8_t* extra = p + kCentralSize + nameLength;
        for (std::size_t e = 0; e + 4 <= extraLength;) {
            const std::uint16_t id = Le16(extra + e);
            const std::size_t length = Le16(extra + e + 2);
            if (e + 4 + length > extraLength) break;
            if (id == 0x0001) {
                std::size_t k = e + 4;
                const auto take = [&](std::uint64_t& field, bool full) {
                    if (!full || k + 8 > e + 4 + length) return;
                    field = Le64(extra + k);
                    k += 8;
                };
                std::uint64_t skipped = 0;
                take(skipped, uncompressed == 0xFFFFFFFF);
                take(compressed, compressed == 0xFFFFFFFF);
                take(offset, offset == 0xFFFFFFFF);
            }
            e += 4 + length;
        }
        at += kCentralSize + nameLength + extraLength + commentLength;

        std::uint8_t local[kLocalSize];
        if (offset > directory->offset || !ReadAt(fd, offset, local, sizeof local) || Le32(local) != kLocalSignature)
            return "no local header where the directory says: " + name;
        const std::size_t localNameLength = Le16(local + 26);
        const std::size_t localExtraLength = Le16(local + 28);
        std::string localName(localNameLength, '\0');
        if (localNameLength != nameLength ||
            !ReadAt(fd, offset + kLocalSize, reinterpret_cast<std::uint8_t*>(localName.data()), localNameLength) ||
            localName != name)
            return "local header names another entry: " + name;
        const std::uint64_t data = offset + kLocalSize + localNameLength + localExtraLength;
        const std::uint64_t descriptor = (flags & kDataDescriptorFlag) != 0 ? kMinDescriptorSize : 0;
        if (data > directory->offset || compressed > directory->offset - data ||
            descriptor > directory->offset - data - compressed)
            return "entry data runs into the central directory: " + name;
        spans.push_back({offset, data + compressed + descriptor});
    }
    std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.begin < b.begin; });
    for (std::size_t i = 1; i < spans.size(); ++i)
        if (spans[i].begin < spans[i - 1].end) return "entries overlap";
    return {};
}

}  // namespace

ZipExtractor::ZipExtractor(const std::string& zipPath) : path_(zipPath) {
    // No ZIP_CHECKCONS: its header comparison refuses data descriptors that every other reader
    // takes; ExtractAll checks the layout itself before anything is written.
    int error = 0;
    archive_ = zip_open(zipPath.c_str(), ZIP_RDONLY, &error);
    if (archive_ == nullptr) {
        zip_error_t why;
        zip_error_init_with_code(&why, error);
        const std::string text = std::string("package cannot be opened (") + zip_error_strerror(&why) + ")";
        zip_error_fini(&why);
        throw Exception(text);
    }
}

ZipExtractor::~ZipExtractor() {
    if (archive_ != nullptr) zip_discard(archive_);
}

std::vector<ZipExtractor::Extracted> ZipExtractor::ExtractAll(const std::string& folder, std::uint64_t byteLimit) {
    const zip_int64_t count = zip_get_num_entries(archive_, 0);
    if (count < 0) BadPackage("no entry table");
    if (static_cast<std::uint64_t>(count) > kMaxEntries) BadPackage("too many entries");
    if (count > 0) {
        const Descriptor package(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
        if (package.Get() < 0) BadPackage("package cannot be read");
        const std::string bad = CheckLayout(package.Get(), static_cast<std::uint64_t>(count));
        if (!bad.empty()) BadPackage(bad);
    }

    // Every entry is checked before the first byte is written.
    std::vector<Entry> entries;
    for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(archive_, i, 0, &st) != 0 || (st.valid & ZIP_STAT_NAME) == 0) BadPackage("unreadable entry");
        Entry e;
        e.index = i;
        e.name = st.name;
        std::string name = st.name;
        for (char& c : name)
            if (c == '\\') c = '/';
        if (!name.empty() && name.back() == '/') {
            e.directory = true;
            name.pop_back();
        }
        if (!IsSafeRelativePath(name)) BadPackage("entry name leaves the folder: " + e.name);
        e.relative = name;

        zip_uint8_t system = 0;
        zip_uint32_t attributes = 0;
        if (zip_file_get_external_attributes(archive_, i, 0, &system, &attributes) != 0)
            BadPackage("unreadable entry attributes: " + e.name);
        if (system == ZIP_OPSYS_UNIX) {
            const mode_t mode = static_cast<mode_t>(attributes >> 16);
            const mode_t type = mode & S_IFMT;
            if (type == S_IFDIR) {
                e.directory = true;
            } else if (type != 0 && type != S_IFREG) {
                BadPackage("entry is not a regular file: " + e.name);
            }
            e.modeRecorded = mode != 0;
            e.executeBits = mode & 0111;
        }
        if (!e.directory) {
            if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) != 0 && st.encryption_method != ZIP_EM_NONE)
                BadPackage("entry is encrypted: " + e.name);
            if ((st.valid & ZIP_STAT_COMP_METHOD) != 0 && zip_compression_method_supported(st.comp_method, 0) == 0)
                BadPackage("entry uses compression method " + std::to_string(st.comp_method) +
                           ", which cannot be unpacked: " + e.name);
        }
        entries.push_back(std::move(e));
    }

    std::vector<Extracted> extracted;
    if (entries.empty()) return extracted;
    // The folder itself is the caller's; below it, nothing already there is followed.
    const std::filesystem::path root(folder);
    MakeFolders(root);
    const Descriptor rootFd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (rootFd.Get() < 0) FileFailure(root.string(), errno);
    auto& disk = Platform::FileDurability::Current();
    std::uint64_t total = 0;
    std::vector<char> buffer(64 * 1024);
    for (const Entry& e : entries) {
        Extracted result;
        result.name = e.name;
        result.relative = e.relative;
        result.directory = e.directory;
        result.modeRecorded = e.modeRecorded;
        const std::filesystem::path target = root / e.relative;
        std::vector<std::string> elements = SplitRelative(e.relative);
        if (e.directory) {
            OpenFoldersBelow(rootFd.Get(), root, elements);
            extracted.push_back(std::move(result));
            continue;
        }
        const std::string leaf = std::move(elements.back());
        elements.pop_back();
        const Descriptor parent = OpenFoldersBelow(rootFd.Get(), root, elements);
        zip_file_t* in = zip_fopen_index(archive_, e.index, 0);
        if (in == nullptr) BadPackage("entry cannot be opened: " + e.relative + " (" + zip_strerror(archive_) + ")");
        const int out =
            ::openat(parent.Get(), leaf.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (out < 0) {
            const int error = errno;
            zip_fclose(in);
            FileFailure(target.string(), error);
        }
        const auto fail = [&](auto&& thrower) {
            zip_fclose(in);
            ::close(out);
            thrower();
        };
        VelCryptSHA1 hash;
        for (;;) {
            const zip_int64_t n = zip_fread(in, buffer.data(), buffer.size());
            if (n < 0) {
                const std::string why = zip_file_strerror(in);
                fail([&] { BadPackage("entry cannot be inflated: " + e.relative + " (" + why + ")"); });
            }
            if (n == 0) break;
            const auto size = static_cast<std::uint64_t>(n);
            if (size > byteLimit - total) fail([&] { BadPackage("entry larger than expected: " + e.relative); });
            total += size;
            hash.Update(buffer.data(), static_cast<std::size_t>(size));
            result.size += size;
            for (std::size_t written = 0; written < size;) {
                const ssize_t w = disk.Write(out, buffer.data() + written, size - written);
                if (w < 0 && errno == EINTR) continue;
                if (w <= 0) {
                    const int error = w < 0 ? errno : EIO;
                    fail([&] { FileFailure(target.string(), error); });
                }
                written += static_cast<std::size_t>(w);
            }
        }
        zip_fclose(in);
        // Set whatever the umask: 0644, or 0755 for an entry that records an execute bit.
        if (::fchmod(out, e.executeBits != 0 ? kExecutableMode : kFileMode) != 0) {
            const int error = errno;
            ::close(out);
            FileFailure(target.string(), error);
        }
        if (::close(out) != 0) FileFailure(target.string(), errno);
        result.sha1 = hash.Final();
        extracted.push_back(std::move(result));
    }
    return extracted;
}

}  // namespace Vel
