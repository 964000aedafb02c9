#include "delivery/update/ZipExtractor.h"
#include "platform/ScopedFd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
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
constexpr std::size_t kEnd64Size = 56;
constexpr std::size_t kEnd64LocatorSize = 20;
constexpr std::uint32_t kDescriptorSignature = 0x08074b50;
constexpr std::uint16_t kDataDescriptorFlag = 0x0008;
// Traditional and strong encryption.
constexpr std::uint16_t kEncryptionFlags = 0x0041;
constexpr std::uint32_t kFull32 = 0xFFFFFFFF;

std::uint64_t Le64(const std::uint8_t* p) { return std::uint64_t{Le32(p)} | std::uint64_t{Le32(p + 4)} << 32; }

struct Directory {
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    std::uint64_t entries = 0;
    // Where the records after the directory begin (the end record, or its 64-bit form), and
    // whether the 64-bit record lies right before its locator: a reader that assumes it there
    // (Python's zipfile) and one that follows the locator (libzip) find the same directory.
    std::uint64_t followedAt = 0;
    bool recordsAdjoin = true;
};

// What the local header or the directory says of an entry's data.
struct DataFields {
    std::uint32_t crc = 0;
    std::uint64_t compressed = 0;
    std::uint64_t uncompressed = 0;
};

// The 64-bit values of a zip64 extra field (0x0001) stand there, in this order, for the 32-bit
// fields that are full; other fields of the extra data are passed over.
void TakeZip64Fields(const std::uint8_t* extra, std::size_t extraLength, DataFields& fields, std::uint64_t* offset) {
    for (std::size_t e = 0; e + 4 <= extraLength;) {
        const std::uint16_t id = Le16(extra + e);
        const std::size_t length = Le16(extra + e + 2);
        if (e + 4 + length > extraLength) return;
        if (id == 0x0001) {
            std::size_t k = e + 4;
            const auto take = [&](std::uint64_t& field) {
                if (field != kFull32 || k + 8 > e + 4 + length) return;
                field = Le64(extra + k);
                k += 8;
            };
            take(fields.uncompressed);
            take(fields.compressed);
            if (offset != nullptr) take(*offset);
        }
        e += 4 + length;
    }
}

// The name of a compression method (APPNOTE 4.4.5), for the player's message.
const char* MethodName(std::uint16_t method) {
    switch (method) {
        case 0: return "Stored";
        case 1: return "Shrink";
        case 2:
        case 3:
        case 4:
        case 5: return "Reduce";
        case 6: return "Implode";
        case 7: return "Tokenize";
        case 8: return "Deflate";
        case 9: return "Deflate64";
        case 10: return "PKWARE DCL Implode";
        case 12: return "BZIP2";
        case 14: return "LZMA";
        case 16: return "IBM z/OS CMPSC";
        case 18: return "IBM TERSE";
        case 19: return "IBM LZ77 z";
        case 20:
        case 93: return "Zstandard";
        case 94: return "MP3";
        case 95: return "XZ";
        case 96: return "JPEG";
        case 97: return "WavPack";
        case 98: return "PPMd";
        case 99: return "AES encryption";
        default: return "unknown";
    }
}

// The name as it can be shown: a NUL as "\0".
std::string Shown(const std::string& name) {
    std::string shown;
    for (const char c : name) {
        if (c == '\0')
            shown += "\\0";
        else
            shown += c;
    }
    return shown;
}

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
        const std::uint64_t end = tailStart + pos;
        const Directory d{Le32(p + 16), Le32(p + 12), Le16(p + 10), end, true};
        // A locator right before the end record leads to the 64-bit record, which readers take
        // whether or not the end record's fields are full.
        std::uint8_t locator[kEnd64LocatorSize];
        if (end < sizeof locator || !ReadAt(fd, end - sizeof locator, locator, sizeof locator) ||
            Le32(locator) != kEnd64LocatorSignature) {
            if (d.entries != 0xFFFF && d.size != kFull32 && d.offset != kFull32) return d;
            return std::nullopt;
        }
        std::uint8_t end64[kEnd64Size];
        if (!ReadAt(fd, Le64(locator + 8), end64, sizeof end64) || Le32(end64) != kEnd64Signature) return std::nullopt;
        // The record's own size counts the bytes after its first 12; 44 without extensible data.
        const bool adjoin =
            Le64(locator + 8) + kEnd64Size == end - sizeof locator && Le64(end64 + 4) == kEnd64Size - 12;
        const Directory d64{Le64(end64 + 48), Le64(end64 + 40), Le64(end64 + 32), Le64(locator + 8), adjoin};
        // The end record's fields that are not full must say the same.
        if ((d.entries != 0xFFFF && d.entries != d64.entries) || (d.size != kFull32 && d.size != d64.size) ||
            (d.offset != kFull32 && d.offset != d64.offset))
            return std::nullopt;
        return d64;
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
    // Bytes between the directory and the records after it make readers that place the
    // directory from the end record's position (shifting every offset by the gap) read
    // other entries than those that take its offset.
    if (directory->offset + directory->size != directory->followedAt || !directory->recordsAdjoin)
        return "bytes between the central directory and its end record";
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
        const std::uint16_t method = Le16(p + 10);
        DataFields fields{Le32(p + 16), Le32(p + 20), Le32(p + 24)};
        const std::size_t nameLength = Le16(p + 28);
        const std::size_t extraLength = Le16(p + 30);
        const std::size_t commentLength = Le16(p + 32);
        std::uint64_t offset = Le32(p + 42);
        if (central.size() - at - kCentralSize < nameLength + extraLength + commentLength)
            return "inconsistent central directory";
        const std::string name(reinterpret_cast<const char*>(p + kCentralSize), nameLength);
        // A NUL ends the name for readers that take it as a C string, not for the others.
        if (name.find('\0') != std::string::npos) return "entry name holds a NUL character: " + Shown(name);
        TakeZip64Fields(p + kCentralSize + nameLength, extraLength, fields, &offset);
        at += kCentralSize + nameLength + extraLength + commentLength;

        std::uint8_t local[kLocalSize];
        if (offset > directory->offset || !ReadAt(fd, offset, local, sizeof local) || Le32(local) != kLocalSignature)
            return "no local header where the directory says: " + name;
        const std::size_t localNameLength = Le16(local + 26);
        const std::size_t localExtraLength = Le16(local + 28);
        std::vector<std::uint8_t> localRest(localNameLength + localExtraLength);
        if (localNameLength != nameLength || !ReadAt(fd, offset + kLocalSize, localRest.data(), localRest.size()) ||
            std::string(reinterpret_cast<const char*>(localRest.data()), localNameLength) != name)
            return "local header names another entry: " + name;
        // A reader that goes through the local headers (streaming) takes their method, flags
        // and sizes; the zip library takes the directory's. They must agree.
        const std::uint16_t localFlags = Le16(local + 6);
        if (Le16(local + 8) != method || (localFlags & kEncryptionFlags) != (flags & kEncryptionFlags))
            return "local header gives another method or encryption than the directory: " + name;
        DataFields localFields{Le32(local + 14), Le32(local + 18), Le32(local + 22)};
        TakeZip64Fields(localRest.data() + localNameLength, localExtraLength, localFields, nullptr);
        // With a data descriptor the local header may leave them zero: the descriptor gives them.
        const bool described = (localFlags & kDataDescriptorFlag) != 0;
        const auto agrees = [described](std::uint64_t inHeader, std::uint64_t inDirectory) {
            return inHeader == inDirectory || (described && inHeader == 0);
        };
        if (!agrees(localFields.crc, fields.crc) || !agrees(localFields.compressed, fields.compressed) ||
            !agrees(localFields.uncompressed, fields.uncompressed))
            return "local header gives other sizes or CRC than the directory: " + name;
        const std::uint64_t data = offset + kLocalSize + localNameLength + localExtraLength;
        if (data > directory->offset || fields.compressed > directory->offset - data)
            return "entry data runs into the central directory: " + name;
        std::uint64_t end = data + fields.compressed;
        if (described) {
            // The descriptor follows the data: with or without its signature, with 32-bit or
            // 64-bit sizes. One of them must give the directory's values and fit before it.
            std::uint8_t d[24] = {};
            const std::size_t room =
                static_cast<std::size_t>(std::min<std::uint64_t>(sizeof d, directory->offset - end));
            if (!ReadAt(fd, end, d, room)) return "entry data runs into the central directory: " + name;
            std::size_t length = 0;
            for (const bool signature : {true, false}) {
                const std::uint8_t* q = d + (signature ? 4 : 0);
                if (signature && Le32(d) != kDescriptorSignature) continue;
                const std::size_t head = signature ? 8 : 4;
                if (length == 0 && head + 8 <= room && Le32(q) == fields.crc && Le32(q + 4) == fields.compressed &&
                    Le32(q + 8) == fields.uncompressed)
                    length = head + 8;
                if (length == 0 && head + 16 <= room && Le32(q) == fields.crc && Le64(q + 4) == fields.compressed &&
                    Le64(q + 12) == fields.uncompressed)
                    length = head + 16;
            }
            if (length == 0) return "data descriptor differs from the directory: " + name;
            end += length;
        }
        spans.push_back({offset, end});
    }
    std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.begin < b.begin; });
    for (std::size_t i = 1; i < spans.size(); ++i)
        if (spans[i].begin < spans[i - 1].end) return "entries overlap";
    return {};
}

// Every file is named once: a second entry of one name (whatever its leading "./") would
// replace the first, and which one stays depends on the reader; nor is a file's name a folder's
// (an entry's or one on the way to an entry), which no reader can unpack. A folder may be named
// again.
void CheckOneEntryPerName(const std::vector<Entry>& entries) {
    std::map<std::string, bool> named;  // below the folder: true for a file
    for (const Entry& e : entries) {
        if (e.relative.empty()) continue;  // the folder itself
        for (std::size_t slash = e.relative.find('/'); slash != std::string::npos;
             slash = e.relative.find('/', slash + 1)) {
            const auto [at, added] = named.emplace(e.relative.substr(0, slash), false);
            if (at->second) BadPackage("entry is both a file and a folder: " + at->first);
        }
        const auto [at, added] = named.emplace(e.relative, !e.directory);
        if (added || (e.directory && !at->second)) continue;
        if (!e.directory && at->second) BadPackage("entry named twice: " + e.relative);
        BadPackage("entry is both a file and a folder: " + e.relative);
    }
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
    VEL_DCHECK_CALLED_ON_VALID_SEQUENCE(userSequence_);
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
        // A leading "./" (tar-minded writers put it there) names the same file to every reader;
        // "./" alone is the folder itself.
        bool leading = false;
        while (name.compare(0, 2, "./") == 0) {
            name.erase(0, 2);
            leading = true;
        }
        if (leading && (name.empty() || name == ".")) {
            e.directory = true;
            name.clear();
        } else {
            if (!name.empty() && name.back() == '/') {
                e.directory = true;
                name.pop_back();
            }
            if (!IsSafeRelativePath(name)) BadPackage("entry name leaves the folder: " + e.name);
        }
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
                BadPackage("entry uses compression method " + std::to_string(st.comp_method) + " (" +
                           MethodName(st.comp_method) + "), which cannot be unpacked: " + e.name);
        }
        entries.push_back(std::move(e));
    }
    CheckOneEntryPerName(entries);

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
            if (!e.relative.empty()) OpenFoldersBelow(rootFd.Get(), root, elements);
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
