/*
 * Locates, decodes and writes the zip end-of-central-directory record, and decodes the zip64
 * locator and end record, all through little-endian field access. ReadZipEndRecord opens a file
 * through the folder that holds it and reads at most its last 256 bytes with one positioned read.
 * It then passes those bytes to FindZipEndRecord and ParseZipEndRecord. ReadZipEntryCount keeps
 * only the total-entries field.
 */
#include "foundation/data/ZipEndRecord.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "foundation/data/LittleEndian.h"
#include "foundation/files/Paths.h"
#include "foundation/files/SharedFolder.h"

using Vel::Le16;
using Vel::Le32;
using Vel::Put16;
using Vel::Put32;

std::optional<std::size_t> FindZipEndRecord(const std::uint8_t* tail, std::size_t length) {
    if (length < kZipEndRecordSize) return std::nullopt;
    // The first byte is checked before four are decoded. The earliest match is taken; for a
    // 256-byte tail, starts 0 to 234 are tried.
    for (std::size_t p = 0; p + kZipEndRecordSize <= length; ++p) {
        if (tail[p] == 'P' && Le32(tail + p) == kZipEndSignature) return p;
    }
    return std::nullopt;
}

// Field offsets follow the 4-byte signature; the signature is not checked here.
ZipEndRecord ParseZipEndRecord(const std::uint8_t* r) {
    ZipEndRecord e;
    e.disk = Le16(r + 4);
    e.directoryDisk = Le16(r + 6);
    e.entriesOnDisk = Le16(r + 8);
    e.totalEntries = Le16(r + 10);
    e.directorySize = Le32(r + 12);
    e.directoryOffset = Le32(r + 16);
    e.commentLength = Le16(r + 20);
    return e;
}

void SerializeZipEndRecord(const ZipEndRecord& e, std::uint8_t* out) {
    Put32(out, kZipEndSignature);
    Put16(out + 4, e.disk);
    Put16(out + 6, e.directoryDisk);
    Put16(out + 8, e.entriesOnDisk);
    Put16(out + 10, e.totalEntries);
    Put32(out + 12, e.directorySize);
    Put32(out + 16, e.directoryOffset);
    Put16(out + 20, e.commentLength);
}

namespace {

std::uint64_t Le64(const std::uint8_t* p) { return std::uint64_t{Le32(p)} | std::uint64_t{Le32(p + 4)} << 32; }

}  // namespace

std::optional<std::uint64_t> ParseZip64Locator(const std::uint8_t* locator) {
    if (Le32(locator) != kZip64LocatorSignature) return std::nullopt;
    // Bytes 4-7 hold a disk number and are skipped; the 64-bit offset starts at byte 8.
    return Le64(locator + 8);
}

std::optional<Zip64EndRecord> ParseZip64EndRecord(const std::uint8_t* r) {
    if (Le32(r) != kZip64EndSignature) return std::nullopt;
    Zip64EndRecord e;
    // Offsets 4-23 hold the record size, versions and disk numbers, none of which is kept.
    e.entriesOnDisk = Le64(r + 24);
    e.totalEntries = Le64(r + 32);
    e.directorySize = Le64(r + 40);
    e.directoryOffset = Le64(r + 48);
    return e;
}

bool ReadZipEndRecord(const std::string& path, ZipEndRecord& record) {
    // An archive of the shared folder is read only as ours, never through a link.
    const FileFolder folder = FileFolder::Holding(ToNativePath(path));
    const int fd = folder.Open(folder.Name(), O_RDONLY);
    if (fd < 0) return false;
    struct stat st;
    bool ok = false;
    if (::fstat(fd, &st) == 0) {
        // The last 256 bytes are searched for the record's start, and the record needs its 22.
        const auto size = static_cast<std::uint64_t>(st.st_size);
        const std::uint64_t span = std::min<std::uint64_t>(size, kZipEndSearchSpan);
        std::vector<std::uint8_t> tail(span);
        // A 1,000-byte file gives a span of 256 read from offset 744. A 10-byte file gives a span
        // of 10, too short for FindZipEndRecord to match.
        const off_t at = static_cast<off_t>(size - span);
        // An empty file or a short read leaves ok false.
        if (span > 0 && ::pread(fd, tail.data(), span, at) == static_cast<ssize_t>(span)) {
            if (const auto p = FindZipEndRecord(tail.data(), tail.size())) {
                record = ParseZipEndRecord(tail.data() + *p);
                ok = true;
            }
        }
    }
    ::close(fd);
    return ok;
}

bool ReadZipEntryCount(const std::string& path, std::uint32_t& count) {
    ZipEndRecord record;
    if (!ReadZipEndRecord(path, record)) return false;
    // Only the 16-bit total-entries field is read, widened to 32 bits; zip64 records are not
    // consulted.
    count = record.totalEntries;
    return true;
}
