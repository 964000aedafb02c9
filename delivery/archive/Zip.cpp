#include "delivery/archive/Zip.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>

#include "delivery/archive/Deflate.h"
#include "delivery/jobs/ThreadJob.h"
#include "delivery/archive/ZipManager.h"
#include "foundation/data/ContentFormat.h"
#include "foundation/data/Crc32.h"
#include "foundation/data/LittleEndian.h"
#include "foundation/files/Paths.h"
#include "foundation/files/SharedFolder.h"
#include "foundation/data/Rc4Stream.h"
#include "foundation/data/ZipEndRecord.h"
#include "platform/AtomicFileWrite.h"
#include "platform/FileDurability.h"
#include "platform/LastError.h"

namespace Vel {

namespace {

constexpr std::uint64_t kMaxOffset = std::numeric_limits<std::uint32_t>::max();
// The recovery scan adopts no entry larger than an archive may grow.
constexpr std::uint32_t kLargestAdoptedEntry = 128'000'000;
constexpr char kMarkerMagic[8] = {'T', 'S', 'Z', 'I', 'P', 'M', 'K', '1'};
// A marker holds at most a directory of 65,535 entries with names of 65,535 bytes; reading
// one larger than this is refused.
constexpr std::uint64_t kLargestMarker = 1ull << 32;
// Internal verification: the content CRC-32 of each entry, decoded by its format code (the
// restore from a marker, which must not depend on the descriptor tables).
constexpr unsigned kVerifyContentCrc = 0x100;

void SerializeCentral(const ZipEntry& e, std::uint8_t* h) {
    Put32(h, e.signature);
    Put16(h + 4, e.versionMadeBy);
    Put16(h + 6, e.versionNeeded);
    Put16(h + 8, e.flags);
    Put16(h + 10, e.method);
    Put16(h + 12, e.time);
    Put16(h + 14, e.date);
    Put32(h + 16, e.crc32);
    Put32(h + 20, e.compressedSize);
    Put32(h + 24, e.uncompressedSize);
    Put16(h + 28, e.nameLength);
    Put16(h + 30, e.extraLength);
    Put16(h + 32, e.commentLength);
    Put16(h + 34, e.diskNumberStart);
    Put16(h + 36, e.internalAttributes);
    Put32(h + 38, e.externalAttributes);
    Put32(h + 42, e.localHeaderOffset);
}

ZipEntry ParseCentral(const std::uint8_t* h) {
    ZipEntry e;
    e.signature = Le32(h);
    e.versionMadeBy = Le16(h + 4);
    e.versionNeeded = Le16(h + 6);
    e.flags = Le16(h + 8);
    e.method = Le16(h + 10);
    e.time = Le16(h + 12);
    e.date = Le16(h + 14);
    e.crc32 = Le32(h + 16);
    e.compressedSize = Le32(h + 20);
    e.uncompressedSize = Le32(h + 24);
    e.nameLength = Le16(h + 28);
    e.extraLength = Le16(h + 30);
    e.commentLength = Le16(h + 32);
    e.diskNumberStart = Le16(h + 34);
    e.internalAttributes = Le16(h + 36);
    e.externalAttributes = Le32(h + 38);
    e.localHeaderOffset = Le32(h + 42);
    return e;
}

std::uint64_t Le64(const std::uint8_t* p) { return std::uint64_t{Le32(p)} | std::uint64_t{Le32(p + 4)} << 32; }

constexpr std::uint32_t kFull32 = 0xFFFFFFFF;
constexpr std::uint32_t kDescriptorSignature = 0x08074b50;
// A data descriptor: its signature (not always written), the CRC-32 and the two sizes, each 4
// bytes or, after a local header with a zip64 extra field, 8.
constexpr std::size_t kLongestDescriptor = 24;
constexpr std::uint16_t kZip64ExtraId = 0x0001;

// The 64-bit values of a zip64 extra field (id 1) among extra fields: one for each of the
// wanted fields, in their order; false when there is no such field or it is too short.
bool Zip64Values(const std::uint8_t* extra, std::size_t length, std::size_t wanted, std::uint64_t* values) {
    for (std::size_t at = 0; at + 4 <= length;) {
        const std::uint16_t id = Le16(extra + at);
        const std::size_t size = Le16(extra + at + 2);
        if (at + 4 + size > length) return false;
        if (id == kZip64ExtraId) {
            if (size < 8 * wanted) return false;
            for (std::size_t k = 0; k < wanted; ++k) values[k] = Le64(extra + at + 4 + 8 * k);
            return true;
        }
        at += 4 + size;
    }
    return false;
}

// The length of the descriptor at d (n bytes there) when it gives these CRC-32 and sizes: with
// or without its signature, with 4- or 8-byte sizes; 0 when it does not.
std::uint8_t MatchDescriptor(const std::uint8_t* d, std::size_t n, std::uint32_t crc, std::uint64_t compressed,
                             std::uint64_t uncompressed) {
    for (const std::size_t lead : {std::size_t{4}, std::size_t{0}}) {
        if (lead != 0 && (n < 4 || Le32(d) != kDescriptorSignature)) continue;
        const std::uint8_t* p = d + lead;
        if (n < lead + 12 || Le32(p) != crc) continue;
        if (Le32(p + 4) == compressed && Le32(p + 8) == uncompressed) return static_cast<std::uint8_t>(lead + 12);
        if (n >= lead + 20 && Le64(p + 4) == compressed && Le64(p + 12) == uncompressed)
            return static_cast<std::uint8_t>(lead + 20);
    }
    return 0;
}

void SerializeLocal(const ZipEntry& e, std::uint8_t* h) {
    std::memset(h, 0, kZipLocalHeaderSize);
    Put32(h, kZipLocalSignature);
    Put16(h + 6, e.flags);
    Put16(h + 8, e.method);
    Put32(h + 14, e.crc32);
    Put32(h + 18, e.compressedSize);
    Put32(h + 22, e.uncompressedSize);
    Put16(h + 26, e.nameLength);
}

// The bytes an entry takes once this program writes it: its local header carries no extra field.
std::uint64_t RewrittenExtent(const ZipEntry& e) {
    return std::uint64_t{kZipLocalHeaderSize} + e.nameLength + e.compressedSize;
}

Platform::FileDurability& Disk() { return Platform::FileDurability::Current(); }

bool IsDiskFull(int error) { return error == ENOSPC || error == EDQUOT; }

// The archive's folder, reached without a link on the way below the shared folder (another
// player of a shared content folder may have planted one in place of a folder); Name() is the
// archive's file name.
FileFolder FolderOf(const std::string& path) { return FileFolder::Holding(path); }

std::string MarkerName(const FileFolder& folder) { return folder.Name() + ".unflushed"; }

// Opens one of our files in its folder without ever going through a link under its name: a link
// fails the open, and where the file is to be made the link itself is removed and the open tried
// once more.
int OpenOwnFile(const FileFolder& folder, const std::string& name, int flags, mode_t mode) {
    int fd = folder.Open(name, flags, mode);
    if (fd < 0 && errno == ELOOP && (flags & O_CREAT)) {
        struct stat st;
        if (folder.Stat(name, st) && S_ISLNK(st.st_mode) && Disk().UnlinkAt(folder.Descriptor(), name.c_str()) == 0)
            fd = folder.Open(name, flags, mode);
        else
            errno = ELOOP;
    }
    return fd;
}

enum class Found { kNothing, kLink, kOther };

// What lies under name in the folder, a link taken as a link; nothing when the folder is not open.
Found Look(const FileFolder& folder, const std::string& name) {
    struct stat st;
    if (!folder.Stat(name, st)) return Found::kNothing;
    return S_ISLNK(st.st_mode) ? Found::kLink : Found::kOther;
}

}  // namespace

// The fields of a local header that this archive reads; the others are written as zero. The
// sizes are a zip64 extra field's where the header says 0xFFFFFFFF and has one.
struct Zip::LocalHeader {
    std::uint32_t signature = 0;
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint32_t crc32 = 0;
    std::uint64_t compressedSize = 0;
    std::uint64_t uncompressedSize = 0;
    std::uint16_t nameLength = 0;
    std::uint16_t extraLength = 0;

    void Parse(const std::uint8_t* h) {
        signature = Le32(h);
        flags = Le16(h + 6);
        method = Le16(h + 8);
        crc32 = Le32(h + 14);
        compressedSize = Le32(h + 18);
        uncompressedSize = Le32(h + 22);
        nameLength = Le16(h + 26);
        extraLength = Le16(h + 28);
    }
    bool HasSignature() const noexcept { return signature == kZipLocalSignature; }
    // A data descriptor follows the stored bytes; the header's CRC-32 and sizes do not count.
    bool HasDescriptor() const noexcept { return (flags & kZipDescriptorFlag) != 0; }
    bool NeedsZip64() const noexcept { return compressedSize == kFull32 || uncompressedSize == kFull32; }
    // Bytes from the header's start to the stored bytes.
    std::uint64_t Size() const noexcept { return std::uint64_t{kZipLocalHeaderSize} + nameLength + extraLength; }
    // Whether this header may stand for the entry: its signature and name length, and its
    // stored size unless a descriptor gives that.
    bool Describes(const ZipEntry& e) const noexcept {
        return HasSignature() && nameLength == e.nameLength && (HasDescriptor() || compressedSize == e.compressedSize);
    }
};

struct Zip::Descriptor {
    std::uint32_t crc32 = 0;
    std::uint64_t compressedSize = 0;
    std::uint64_t uncompressedSize = 0;
    std::uint8_t length = 0;
};

std::string Zip::MarkerPath(const std::string& archivePath) { return ToNativePath(archivePath) + ".unflushed"; }

std::uint64_t Zip::MarkerSize(std::uint64_t directorySize) {
    // The magic, the directory with its end record, the CRC-32 of both.
    return sizeof kMarkerMagic + directorySize + kZipEndRecordSize + 4;
}

Zip::Zip(std::string path, unsigned mode) : path_(ToNativePath(path)), mode_(mode) {
    VelMutex::ScopedLock lock(mutex_);
    Open();
}

Zip::~Zip() {
    try {
        VelMutex::ScopedLock lock(mutex_);
        Flush();
    } catch (...) {
    }
    CloseDescriptor();
}

unsigned Zip::GetMode() {
    VelMutex::ScopedLock lock(mutex_);
    return mode_;
}

// ---- Low-level file access ----------------------------------------------------------------

void Zip::ThrowCorrupt() const { throw CorruptException(path_); }

void Zip::ThrowUnsupported() const {
    Platform::SetLastError(EOVERFLOW);
    throw UnsupportedException(path_);
}

void Zip::OpenDescriptor(bool writable, bool create) {
    CloseDescriptor();
    int flags = writable ? O_RDWR : O_RDONLY;
    if (create) flags |= O_CREAT;
    // The umask and the folder's group decide who else may write a new archive: players who
    // share the content folder through a group need it group-writable.
    const FileFolder folder = FolderOf(path_);
    const int fd = OpenOwnFile(folder, folder.Name(), flags, 0666);
    if (fd < 0) {
        Platform::SetLastErrorFromErrno();
        throw FileException(path_);
    }
    // Another holder of the lock (a second launcher) is busy with the archive: never corrupt.
    if (::flock(fd, (writable ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
        const bool busy = errno == EWOULDBLOCK;
        Platform::SetLastErrorFromErrno();
        ::close(fd);
        if (busy) throw BusyException(path_);
        throw FileException(path_);
    }
    fd_ = fd;
}

void Zip::CloseDescriptor() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    growthChecked_ = 0;
}

std::uint64_t Zip::FileLength() const {
    struct stat st;
    if (fd_ < 0 || ::fstat(fd_, &st) != 0) ThrowCorrupt();
    return static_cast<std::uint64_t>(st.st_size);
}

bool Zip::PRead(void* data, std::size_t length, std::uint64_t offset) const {
    auto* p = static_cast<std::uint8_t*>(data);
    while (length > 0) {
        const ssize_t n = ::pread(fd_, p, length, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        length -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return true;
}

void Zip::PWrite(const void* data, std::size_t length, std::uint64_t offset) {
    if (fd_ < 0) ThrowCorrupt();
    const auto* p = static_cast<const std::uint8_t*>(data);
    while (length > 0) {
        const ssize_t n = Disk().WriteAt(fd_, p, length, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int error = n < 0 ? errno : ENOSPC;
            Platform::SetLastErrorFromErrno();
            if (IsDiskFull(error)) throw DiskFullException(path_);
            ThrowCorrupt();
        }
        p += n;
        length -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
}

void Zip::StartWriteback(std::uint64_t written) noexcept {
    // Large enough for the disk to take in long runs, small enough to overlap the copying.
    constexpr std::uint64_t kWritebackChunk = 8u << 20;
    unsubmitted_ += written;
    if (unsubmitted_ < kWritebackChunk || fd_ < 0) return;
    unsubmitted_ = 0;
    // Only a hint: the sync of the flush is what makes the data durable.
    (void)::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
}

void Zip::SyncFile() {
    unsubmitted_ = 0;
    if (Disk().Sync(fd_) != 0) {
        const int error = errno;
        Platform::SetLastErrorFromErrno();
        if (IsDiskFull(error)) throw DiskFullException(path_);
        ThrowCorrupt();
    }
}

void Zip::EnsureGrowthFits(std::uint64_t end) {
    if (end <= growthChecked_) return;
    const std::uint64_t length = FileLength();
    if (end <= length) return;
    struct statvfs sv;
    if (::fstatvfs(fd_, &sv) != 0) return;  // unknown: let the write itself decide
    const std::uint64_t available = static_cast<std::uint64_t>(sv.f_bavail) * sv.f_frsize;
    if (available < end - length) {
        Platform::SetLastError(ENOSPC);
        throw DiskFullException(path_);
    }
    // Half of what is free now may be taken before the volume is asked again; should others
    // fill it meanwhile, the write itself reports the full disk.
    growthChecked_ = length + available / 2;
}

void Zip::RequireWritable() const {
    if ((mode_ & kZipWritable) == 0) throw Exception();
}

long Zip::FindEntry(const std::string& name) {
    if (!indexValid_) {
        index_.clear();
        index_.reserve(entries_.size());
        for (std::size_t k = 0; k < entries_.size(); ++k) index_.emplace(entries_[k].name, k);
        indexValid_ = true;
    }
    const auto it = index_.find(name);
    return it == index_.end() ? -1 : static_cast<long>(it->second);
}

// ---- Opening ------------------------------------------------------------------------------

void Zip::Open() {
    for (;;) {
        const FileFolder folder = FolderOf(path_);
        // A folder that is not there holds no archive; one that cannot be reached without
        // following a link (or at all) is a file error, whatever the mode.
        if (!folder.IsOpen() && folder.Error() != ENOENT) {
            Platform::SetLastError(static_cast<unsigned>(folder.Error()));
            throw FileException(path_);
        }
        if (Look(folder, MarkerName(folder)) != Found::kNothing) {
            RecoverFromMarker();
            if (Look(FolderOf(path_), MarkerName(folder)) != Found::kNothing) throw FileException(MarkerPath(path_));
            continue;
        }
        // A link under the archive's name is not ours (another player of a shared folder may
        // have planted it): nothing is read or written through it, and a writable archive is
        // made in its place (the link removed, never what it points to).
        if (Look(folder, folder.Name()) != Found::kOther) {
            if (Create(true)) return;
            continue;  // another process made it meanwhile
        }
        try {
            OpenExisting();
            return;
        } catch (const CorruptException&) {
            if ((mode_ & kZipRecover) == 0) throw;
        }
        const unsigned asked = mode_;
        mode_ = (mode_ & ~kZipRecover) | kZipWritable;
        try {
            try {
                RecoveryScan();
            } catch (const FileException&) {
                throw;
            } catch (const CorruptException&) {
                throw;
            } catch (const Exception&) {
                CloseDescriptor();
                Create(false);
            }
            Flush();
        } catch (...) {
            mode_ = asked;
            CloseDescriptor();
            throw;
        }
        mode_ = asked & ~kZipRecover;
        CloseDescriptor();
    }
}

void Zip::ClearDirectory() noexcept {
    entries_.clear();
    InvalidateIndex();
    gaps_.clear();
    freedSinceFlush_.clear();
    staleHeaders_.clear();
    totalEntries_ = 0;
    directorySize_ = 0;
    directoryOffset_ = 0;
}

bool Zip::Create(bool onlyIfEmpty) {
    ClearDirectory();
    if ((mode_ & kZipWritable) == 0) return true;
    // The lock is taken before the file is cut, so a file another launcher holds stays whole.
    OpenDescriptor(true, true);
    // A new archive that another launcher made, wrote and let go between our look and our
    // lock is opened as it is, never cut.
    if (onlyIfEmpty && FileLength() > 0) {
        CloseDescriptor();
        return false;
    }
    try {
        EnsureMarker();
    } catch (...) {
        // Nothing made (a full disk): neither an empty file, which would read as a damaged
        // archive, nor the descriptor with its lock stay behind.
        struct stat st;
        if (::fstat(fd_, &st) == 0 && st.st_size == 0) {
            const FileFolder folder = FolderOf(path_);
            if (folder.IsOpen()) Disk().UnlinkAt(folder.Descriptor(), folder.Name().c_str());
        }
        CloseDescriptor();
        throw;
    }
    if (Disk().Truncate(fd_, 0) != 0) {
        Platform::SetLastErrorFromErrno();
        CloseDescriptor();
        throw FileException(path_);
    }
    changed_ = true;
    return true;
}

void Zip::OpenExisting() {
    const bool writable = (mode_ & kZipWritable) != 0;
    OpenDescriptor(writable, false);
    try {
        ClearDirectory();
        const std::uint64_t length = FileLength();
        if (length < kZipEndRecordSize) ThrowCorrupt();
        const std::uint64_t span = std::min<std::uint64_t>(length, kZipEndSearchSpan);
        std::uint8_t tail[kZipEndSearchSpan];
        if (!PRead(tail, span, length - span)) ThrowCorrupt();
        const auto at = FindZipEndRecord(tail, span);
        if (!at) ThrowCorrupt();
        const std::uint64_t recordOffset = length - span + *at;
        const ZipEndRecord record = ParseZipEndRecord(tail + *at);
        std::uint64_t count = record.totalEntries;
        std::uint64_t directorySize = record.directorySize;
        std::uint64_t directoryStart = record.directoryOffset;
        // The directory lies before the end record, or before the zip64 end record where a
        // locator right before the end record points at one.
        std::uint64_t directoryLimit = recordOffset;
        if (recordOffset >= kZip64LocatorSize) {
            std::uint8_t locator[kZip64LocatorSize];
            if (!PRead(locator, sizeof locator, recordOffset - kZip64LocatorSize)) ThrowCorrupt();
            if (const auto where = ParseZip64Locator(locator)) {
                std::uint8_t bytes[kZip64EndRecordSize];
                std::optional<Zip64EndRecord> wide;
                if (*where <= recordOffset - kZip64LocatorSize - kZip64EndRecordSize &&
                    PRead(bytes, sizeof bytes, *where))
                    wide = ParseZip64EndRecord(bytes);
                if (!wide) ThrowCorrupt();
                // More entries than an end record can count, or a directory past 4 GiB: the
                // archive is not to be held whole, so it is left as it is.
                if (wide->totalEntries > kZipMaxEntries || wide->directoryOffset >= kMaxOffset ||
                    wide->directorySize >= kMaxOffset)
                    ThrowUnsupported();
                count = wide->totalEntries;
                directorySize = wide->directorySize;
                directoryStart = wide->directoryOffset;
                directoryLimit = *where;
            }
        }
        // Bounded by the file before anything is allocated.
        if (directoryStart + directorySize > directoryLimit) ThrowCorrupt();
        std::vector<std::uint8_t> directory(directorySize);
        if (!PRead(directory.data(), directory.size(), directoryStart)) ThrowCorrupt();
        directoryOffset_ = directoryStart;
        ReadDirectoryFrom(directory.data(), directory.size(), static_cast<std::uint32_t>(count));
        if ((mode_ & (kZipWritable | kZipCheckOffsets)) != 0) {
            ReadLocalLayouts();
            std::stable_sort(entries_.begin(), entries_.end(), [](const ZipEntry& a, const ZipEntry& b) {
                return a.localHeaderOffset < b.localHeaderOffset;
            });
            InvalidateIndex();
            BuildGaps();
        }
        if ((mode_ & kZipCheckOffsets) != 0) VerifyLocked(0, {}, {});
        if (entries_.size() != count) ThrowCorrupt();
        // An archive without entries is removed by its flush, unless one is added.
        changed_ = writable && entries_.empty();
        markerWritten_ = false;
    } catch (...) {
        CloseDescriptor();
        throw;
    }
}

void Zip::ReadDirectoryFrom(const std::uint8_t* directory, std::uint64_t size, std::uint32_t count) {
    std::uint64_t pos = 0;
    entries_.reserve(count);
    std::uint32_t kept = 0;
    for (std::uint32_t k = 0; k < count; ++k) {
        if (pos + kZipCentralHeaderSize > size) ThrowCorrupt();
        ZipEntry e = ParseCentral(directory + pos);
        if (e.signature != kZipCentralSignature) ThrowCorrupt();
        const std::uint64_t next = pos + kZipCentralHeaderSize + e.nameLength + e.extraLength + e.commentLength;
        if (pos + kZipCentralHeaderSize + e.nameLength > size || next > size) ThrowCorrupt();
        e.name.assign(reinterpret_cast<const char*>(directory + pos + kZipCentralHeaderSize), e.nameLength);
        // Sizes and the place that a zip64 extra field holds, in this order, where the header
        // says 0xFFFFFFFF: taken where they fit in the header, which is written without it.
        const bool full[3] = {e.uncompressedSize == kFull32, e.compressedSize == kFull32,
                              e.localHeaderOffset == kFull32};
        const std::size_t wanted = std::size_t{full[0]} + full[1] + full[2];
        std::uint64_t values[3] = {};
        if (wanted > 0 &&
            Zip64Values(directory + pos + kZipCentralHeaderSize + e.nameLength, e.extraLength, wanted, values)) {
            std::size_t v = 0;
            std::uint32_t* fields[3] = {&e.uncompressedSize, &e.compressedSize, &e.localHeaderOffset};
            for (std::size_t f = 0; f < 3; ++f) {
                if (!full[f]) continue;
                if (values[v] >= kFull32) ThrowUnsupported();
                *fields[f] = static_cast<std::uint32_t>(values[v++]);
            }
        }
        // Extra fields and comments of other tools are not kept: the header is written back
        // without them.
        e.extraLength = 0;
        e.commentLength = 0;
        kept += kZipCentralHeaderSize + e.nameLength;
        entries_.push_back(std::move(e));
        pos = next;
    }
    // More headers than the end record counts: at 65,535 the count of a zip64 archive that
    // left out its zip64 records, which cannot be held whole; below, a damaged count, which the
    // recovery scan puts right.
    if (pos + 4 <= size && Le32(directory + pos) == kZipCentralSignature) {
        if (count >= kZipMaxEntries) ThrowUnsupported();
        ThrowCorrupt();
    }
    totalEntries_ = static_cast<std::uint16_t>(count);
    directorySize_ = kept;
}

void Zip::ReadLocalLayouts() {
    for (auto& e : entries_)
        if (!ReadLayoutOf(e)) ThrowCorrupt();
}

bool Zip::ReadLocal(std::uint64_t offset, std::uint64_t limit, LocalHeader& local) const {
    std::uint8_t h[kZipLocalHeaderSize];
    if (fd_ < 0 || offset + kZipLocalHeaderSize > limit || !PRead(h, sizeof h, offset)) return false;
    local.Parse(h);
    // A descriptor gives the sizes instead; otherwise a zip64 extra field holds both where the
    // header says 0xFFFFFFFF (or, from some writers, only those it says so for).
    if (!local.HasSignature() || local.HasDescriptor() || !local.NeedsZip64() || local.extraLength == 0) return true;
    const std::uint64_t extraAt = offset + kZipLocalHeaderSize + local.nameLength;
    if (extraAt + local.extraLength > limit) return true;
    std::vector<std::uint8_t> extra(local.extraLength);
    if (!PRead(extra.data(), extra.size(), extraAt)) return true;
    std::uint64_t values[2] = {};
    if (Zip64Values(extra.data(), extra.size(), 2, values)) {
        local.uncompressedSize = values[0];
        local.compressedSize = values[1];
    } else if (const bool both = local.uncompressedSize == kFull32 && local.compressedSize == kFull32;
               !both && Zip64Values(extra.data(), extra.size(), 1, values)) {
        (local.uncompressedSize == kFull32 ? local.uncompressedSize : local.compressedSize) = values[0];
    }
    return true;
}

bool Zip::ReadLayoutOf(ZipEntry& e) const {
    LocalHeader local;
    if (!ReadLocal(e.localHeaderOffset, directoryOffset_, local) || !local.Describes(e)) return false;
    e.localExtraLength = local.extraLength;
    e.descriptorLength = 0;
    if (local.HasDescriptor())
        e.descriptorLength = DescriptorLengthOf(e);
    else
        // Whether a descriptor follows is the local header's to say: an older run of this
        // program left bit 3 in the directory of entries it had moved without one.
        e.flags &= static_cast<std::uint16_t>(~kZipDescriptorFlag);
    return e.End() <= directoryOffset_;
}

std::uint8_t Zip::DescriptorLengthOf(const ZipEntry& e) const {
    const std::uint64_t at =
        std::uint64_t{e.localHeaderOffset} + kZipLocalHeaderSize + e.nameLength + e.localExtraLength + e.compressedSize;
    if (at >= directoryOffset_) return 0;
    std::uint8_t d[kLongestDescriptor];
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof d, directoryOffset_ - at));
    if (!PRead(d, n, at)) return 0;
    return MatchDescriptor(d, n, e.crc32, e.compressedSize, e.uncompressedSize);
}

void Zip::BuildGaps() {
    gaps_.clear();
    std::vector<std::pair<std::uint64_t, std::uint64_t>> extents;
    extents.reserve(entries_.size());
    for (const auto& e : entries_) extents.emplace_back(e.localHeaderOffset, e.End());
    std::sort(extents.begin(), extents.end());
    std::uint64_t runningEnd = 0;
    for (const auto& [start, end] : extents) {
        if (start < runningEnd) ThrowCorrupt();
        if (start - runningEnd > kZipMinimumGap) gaps_.push_back({runningEnd, start});
        runningEnd = end;
    }
}

// ---- Crash marker and recovery --------------------------------------------------------------

void Zip::EnsureMarker() {
    if (markerWritten_) return;
    // The marker holds the directory as the last good flush left it, so that a kill before
    // the next flush can be undone whatever was overwritten in between.
    const FileFolder folder = FolderOf(path_);
    WriteMarkerFile(folder, MarkerName(folder), true);
    // The marker's creation made durable.
    Disk().Sync(folder.Descriptor());
    markerWritten_ = true;
}

void Zip::CommitToMarker() {
    // Written beside the marker and renamed over it: a kill leaves the old marker or the new
    // one, never a part. Not synced: it orders the steps of a compaction against a killed
    // process; the compaction's last flush makes the result durable.
    const FileFolder folder = FolderOf(path_);
    const std::string marker = MarkerName(folder);
    const std::string next = marker + ".next";
    if (!folder.IsOpen()) {
        errno = folder.Error() != 0 ? folder.Error() : EBADF;
        Platform::SetLastErrorFromErrno();
        throw FileException(PathBeside(folder, next));
    }
    const std::vector<std::uint8_t> bytes = MarkerBytes();
    Platform::AtomicWriteOptions options;
    options.durable = false;
    const Platform::AtomicWriteFailure failure = Platform::WriteFileAtomically(
        folder.Descriptor(), marker, next, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
        options);
    if (failure != Platform::AtomicWriteFailure::kNone) {
        const int error = errno;
        Platform::SetLastErrorFromErrno();
        if (failure == Platform::AtomicWriteFailure::kRename) throw FileException(MarkerPath(path_));
        if (failure == Platform::AtomicWriteFailure::kWrite && IsDiskFull(error)) throw DiskFullException(path_);
        throw FileException(PathBeside(folder, next));
    }
    markerWritten_ = true;
    // Nothing the marker points at was freed since: that space may be written now.
    freedSinceFlush_.clear();
}

std::vector<std::uint8_t> Zip::MarkerBytes() const {
    const std::vector<std::uint8_t> directory = SerializeDirectory();
    // Magic, directory, then the CRC-32 of both: laid out in one block of its final size.
    const std::size_t covered = sizeof kMarkerMagic + directory.size();
    std::vector<std::uint8_t> bytes(covered + 4);
    std::memcpy(bytes.data(), kMarkerMagic, sizeof kMarkerMagic);
    if (!directory.empty()) std::memcpy(bytes.data() + sizeof kMarkerMagic, directory.data(), directory.size());
    Put32(bytes.data() + covered, Crc32(bytes.data(), covered));
    return bytes;
}

std::string Zip::PathBeside(const FileFolder& folder, const std::string& name) const {
    return path_.ends_with(folder.Name()) ? path_.substr(0, path_.size() - folder.Name().size()) + name
                                          : MarkerPath(path_);
}

void Zip::WriteMarkerFile(const FileFolder& folder, const std::string& name, bool sync) {
    // For the reports: the marker's path beside the archive.
    const std::string marker = PathBeside(folder, name);
    const std::vector<std::uint8_t> bytes = MarkerBytes();

    const int fd = OpenOwnFile(folder, name, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (fd < 0) {
        Platform::SetLastErrorFromErrno();
        throw FileException(marker);
    }
    std::size_t done = 0;
    int error = 0;
    while (done < bytes.size()) {
        const ssize_t n = Disk().Write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = n < 0 ? errno : ENOSPC;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    if (error == 0 && sync && Disk().Sync(fd) != 0) error = errno;
    ::close(fd);
    if (error != 0) {
        folder.Unlink(name);
        errno = error;
        Platform::SetLastErrorFromErrno();
        if (IsDiskFull(error)) throw DiskFullException(path_);
        throw FileException(marker);
    }
}

void Zip::RemoveMarker() {
    // Not synced: should the removal be lost, the marker brings back the flush before, whose
    // bytes nothing has overwritten yet (the next change writes a new marker first).
    const FileFolder folder = FolderOf(path_);
    if (folder.IsOpen()) Disk().UnlinkAt(folder.Descriptor(), MarkerName(folder).c_str());
    markerWritten_ = false;
}

void Zip::RecoverFromMarker(bool checkContent) {
    const unsigned asked = mode_;
    mode_ = (mode_ & ~kZipRecover) | kZipWritable;
    struct ModeRestore {
        Zip* zip;
        unsigned mode;
        ~ModeRestore() { zip->mode_ = mode; }
    } restore{this, asked};

    const FileFolder folder = FolderOf(path_);
    const std::string marker = MarkerName(folder);
    if (Look(folder, folder.Name()) != Found::kOther) {
        // Killed before the archive's file existed, or after it was deleted as empty; a link
        // under the name is no archive of ours to recover.
        RemoveMarker();
        return;
    }
    // The lock first: a marker is also present while another launcher writes the archive.
    OpenDescriptor(true, false);
    std::vector<std::uint8_t> bytes;
    {
        const int fd = OpenOwnFile(folder, marker, O_RDONLY, 0);
        struct stat st;
        if (fd >= 0 && ::fstat(fd, &st) == 0 && static_cast<std::uint64_t>(st.st_size) < kLargestMarker) {
            bytes.resize(static_cast<std::size_t>(st.st_size));
            std::size_t done = 0;
            while (done < bytes.size()) {
                const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
                if (n <= 0) break;
                done += static_cast<std::size_t>(n);
            }
            bytes.resize(done);
        }
        if (fd >= 0) ::close(fd);
    }
    const std::size_t overhead = sizeof kMarkerMagic + kZipEndRecordSize + 4;
    bool valid = bytes.size() >= overhead && std::memcmp(bytes.data(), kMarkerMagic, sizeof kMarkerMagic) == 0 &&
                 Crc32(bytes.data(), bytes.size() - 4) == Le32(bytes.data() + bytes.size() - 4);
    ZipEndRecord record;
    if (valid) {
        record = ParseZipEndRecord(bytes.data() + bytes.size() - 4 - kZipEndRecordSize);
        valid = Le32(bytes.data() + bytes.size() - 4 - kZipEndRecordSize) == kZipEndSignature &&
                std::uint64_t{record.directorySize} + overhead == bytes.size();
    }
    if (!valid) {
        // Killed while the marker was written: nothing of the archive had been touched yet.
        CloseDescriptor();
        RemoveMarker();
        return;
    }
    ClearDirectory();
    written_.clear();
    directoryOffset_ = record.directoryOffset;
    ReadDirectoryFrom(bytes.data() + sizeof kMarkerMagic, record.directorySize, record.totalEntries);
    // The entries the marker lists were not to be overwritten; check each against the file
    // all the same and drop what does not hold.
    for (auto& e : entries_) ReadLayoutOf(e);
    markerWritten_ = true;
    changed_ = true;
    folder.Unlink(marker + ".next");
    VerifyLocked(kZipRemoveBad | kZipCheckLocalHeaders | (checkContent ? kVerifyContentCrc : 0u), {}, {});
    BuildGaps();
    Flush();
    CloseDescriptor();
}

void Zip::RecoveryScan() {
    try {
        OpenDescriptor(true, false);
    } catch (const FileException& e) {
        if (e.GetErrorCode() == EWOULDBLOCK) throw;
        ThrowCorrupt();
    }
    ClearDirectory();
    const std::uint64_t length = FileLength();

    const std::size_t kChunk = static_cast<std::size_t>(std::min<std::uint64_t>(length, 4 << 20));
    std::vector<std::uint8_t> buffer(std::max<std::size_t>(kChunk, 4));
    std::uint64_t bufferStart = 0;
    std::size_t bufferLength = 0;
    auto load = [&](std::uint64_t at) {
        bufferStart = at;
        bufferLength = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, length - at));
        if (bufferLength > 0 && !PRead(buffer.data(), bufferLength, at)) ThrowCorrupt();
    };
    std::uint64_t pos = 0;
    load(0);
    while (pos < length) {
        if (pos < bufferStart || pos + 4 > bufferStart + bufferLength) {
            if (pos + 4 > length) break;
            load(pos);
        }
        const std::uint8_t* base = buffer.data() + (pos - bufferStart);
        const std::size_t avail = bufferLength - static_cast<std::size_t>(pos - bufferStart);
        const void* hit = std::memchr(base, 'P', avail);
        if (hit == nullptr) {
            pos += avail;
            continue;
        }
        pos += static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - base);
        if (pos + 4 > bufferStart + bufferLength) {
            if (pos + 4 > length) break;
            load(pos);
        }
        if (Le32(buffer.data() + (pos - bufferStart)) != kZipLocalSignature) {
            ++pos;
            continue;
        }
        // A header cut by the end of the file ends the scan; what was found is kept.
        if (pos + kZipLocalHeaderSize > length) break;
        LocalHeader local;
        if (!ReadLocal(pos, length, local)) ThrowCorrupt();
        // The CRC-32 and sizes of a header with bit 3 are those of the descriptor that ends its
        // stored bytes; the header's own may be zero.
        Descriptor found{local.crc32, local.compressedSize, local.uncompressedSize, 0};
        const bool sized = !local.HasDescriptor() || FindDescriptor(pos + local.Size(), length, local, found);
        ZipEntry e;
        e.flags = local.flags;
        e.method = local.method;
        e.crc32 = found.crc32;
        e.compressedSize = static_cast<std::uint32_t>(std::min<std::uint64_t>(found.compressedSize, kFull32));
        e.uncompressedSize = static_cast<std::uint32_t>(std::min<std::uint64_t>(found.uncompressedSize, kFull32));
        e.nameLength = local.nameLength;
        e.localExtraLength = local.extraLength;
        e.descriptorLength = found.length;
        e.localHeaderOffset = static_cast<std::uint32_t>(std::min(pos, kMaxOffset));
        const std::uint64_t end = pos + e.Extent();
        // Not an entry this archive can hold (larger than an archive may grow, running past the
        // end of the file, beyond what the directory can address, or a descriptor not found):
        // its claimed size is not trusted, so the scan looks on from the byte after its
        // signature's first, and entries behind a damaged size are still found. Adopted
        // entries never overlap: the scan goes on behind each.
        if (!sized || found.compressedSize > kLargestAdoptedEntry || found.uncompressedSize >= kFull32 ||
            end > length || pos > kMaxOffset || end > kMaxOffset) {
            ++pos;
            continue;
        }
        // One entry more than a directory can count: the archive is left as it is rather than
        // rebuilt without the rest.
        if (entries_.size() >= kZipMaxEntries) ThrowUnsupported();
        e.name.resize(e.nameLength);
        if (e.nameLength > 0 && !PRead(e.name.data(), e.nameLength, pos + kZipLocalHeaderSize)) ThrowCorrupt();
        ++totalEntries_;
        directorySize_ += kZipCentralHeaderSize + e.nameLength;
        directoryOffset_ = std::max(directoryOffset_, end);
        entries_.push_back(std::move(e));
        pos = end;
    }
    KeepDescribedCopies();
    changed_ = true;
    VerifyLocked(kZipCheckLocalHeaders, {}, {});
    BuildGaps();
    // The rebuilt directory goes behind every adopted entry and overwrites nothing they hold: a
    // kill while it is written leaves the archive to be scanned again, so no marker is needed.
    markerWritten_ = true;
}

bool Zip::FindDescriptor(std::uint64_t start, std::uint64_t length, const LocalHeader& local, Descriptor& found) const {
    // Where the header gives its sizes too, the descriptor is right behind them.
    if (local.compressedSize != 0 && local.compressedSize <= kLargestAdoptedEntry &&
        start + local.compressedSize < length) {
        const std::uint64_t at = start + local.compressedSize;
        std::uint8_t d[kLongestDescriptor];
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof d, length - at));
        if (PRead(d, n, at)) {
            if (const std::uint8_t matched =
                    MatchDescriptor(d, n, local.crc32, local.compressedSize, local.uncompressedSize)) {
                found = {local.crc32, local.compressedSize, local.uncompressedSize, matched};
                return true;
            }
        }
    }
    // Otherwise the first descriptor signature whose stored size counts the bytes before it, or
    // a descriptor without signature whose stored size counts the bytes up to the next record.
    // A record signature that no descriptor precedes ends the search (bounding it by the next
    // entry), as does the size of the largest entry adopted.
    const std::uint64_t limit = std::min<std::uint64_t>(length, start + kLargestAdoptedEntry + kLongestDescriptor);
    constexpr std::size_t kBlock = 1 << 16;
    std::vector<std::uint8_t> block(kBlock + 3);
    std::uint8_t d[kLongestDescriptor];
    // Whether a descriptor without signature ends at q.
    const auto endsHere = [&](std::uint64_t q) {
        for (const std::uint8_t width : {std::uint8_t{12}, std::uint8_t{20}}) {
            if (q < start + width || !PRead(d, width, q - width)) continue;
            const std::uint64_t size = q - width - start;
            if (width == 12 && Le32(d + 4) == size) {
                found = {Le32(d), size, Le32(d + 8), 12};
                return true;
            }
            if (width == 20 && Le64(d + 4) == size) {
                found = {Le32(d), size, Le64(d + 12), 20};
                return true;
            }
        }
        return false;
    };
    for (std::uint64_t at = start; at + 4 <= limit; at += kBlock) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), limit - at));
        if (!PRead(block.data(), n, at)) return false;
        for (std::size_t k = 0; k + 4 <= n && k < kBlock; ++k) {
            const void* hit = std::memchr(block.data() + k, 'P', std::min(n - 3, kBlock) - k);
            if (hit == nullptr) break;
            k = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - block.data());
            const std::uint32_t signature = Le32(block.data() + k);
            const std::uint64_t q = at + k;
            if (signature == kDescriptorSignature) {
                const std::uint64_t size = q - start;
                const auto m = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof d, length - q));
                if (!PRead(d, m, q)) return false;
                if (m >= 16 && Le32(d + 8) == size) {
                    found = {Le32(d + 4), size, Le32(d + 12), 16};
                    return true;
                }
                if (m >= 24 && Le64(d + 8) == size) {
                    found = {Le32(d + 4), size, Le64(d + 16), 24};
                    return true;
                }
            } else if (signature == kZipLocalSignature || signature == kZipCentralSignature ||
                       signature == kZipEndSignature || signature == kZip64EndSignature) {
                return endsHere(q);
            }
        }
    }
    // The end of the file ends the last entry's descriptor too.
    return limit == length && endsHere(length);
}

void Zip::KeepDescribedCopies() {
    std::unordered_map<std::string, int> copies;
    bool twice = false;
    for (const auto& e : entries_) twice = ++copies[e.name] > 1 || twice;
    if (!twice) return;
    const auto descriptors = GetFileDescriptors();
    if (!descriptors) return;
    // For each name found more than once, the first copy that holds what its descriptor
    // describes; a name without one keeps every copy.
    std::unordered_map<std::string, std::size_t> kept;
    for (std::size_t k = 0; k < entries_.size(); ++k) {
        const ZipEntry& e = entries_[k];
        if (copies[e.name] < 2 || kept.contains(e.name)) continue;
        const auto described = descriptors->find(e.name);
        if (described == descriptors->end()) continue;
        const ContentFileInfo& d = described->second;
        int code = -1;
        try {
            code = MakeContentFormatCode(d.compression, d.encryption);
        } catch (const Exception&) {
        }
        if (e.crc32 == d.crc && e.uncompressedSize == d.size && e.compressedSize == d.storedSize && e.method == code)
            kept.emplace(e.name, k);
    }
    if (kept.empty()) return;
    std::vector<ZipEntry> adopted;
    adopted.reserve(entries_.size());
    for (std::size_t k = 0; k < entries_.size(); ++k) {
        ZipEntry& e = entries_[k];
        const auto it = kept.find(e.name);
        if (it == kept.end() || it->second == k) {
            adopted.push_back(std::move(e));
            continue;
        }
        // A stale copy: its place is free, and its signature goes with the flush.
        staleHeaders_.push_back(e.localHeaderOffset);
        --totalEntries_;
        directorySize_ -= kZipCentralHeaderSize + e.nameLength;
    }
    entries_.swap(adopted);
    InvalidateIndex();
}

void Zip::ClearStaleHeaders() {
    std::vector<std::uint64_t> stale;
    stale.swap(staleHeaders_);
    if (stale.empty() || fd_ < 0) return;
    std::vector<Gap> live;
    live.reserve(entries_.size());
    for (const auto& e : entries_) live.push_back({e.localHeaderOffset, e.End()});
    std::sort(live.begin(), live.end(), [](const Gap& a, const Gap& b) { return a.start < b.start; });
    std::vector<std::uint64_t> clear;
    for (const std::uint64_t at : stale) {
        // The directory lies from its offset on, and the file ends behind it.
        if (at + 4 > directoryOffset_) continue;
        // An entry written over the place since (by a compaction) keeps its bytes.
        const auto next = std::upper_bound(live.begin(), live.end(), at + 3,
                                           [](std::uint64_t v, const Gap& g) { return v < g.start; });
        if (next != live.begin() && std::prev(next)->end > at) continue;
        std::uint8_t signature[4];
        if (PRead(signature, sizeof signature, at) && Le32(signature) == kZipLocalSignature) clear.push_back(at);
    }
    if (clear.empty()) return;
    // The marker's removal made durable first: were it lost, a crash would bring back from the
    // marker the directory that still points at these headers.
    const FileFolder folder = FolderOf(path_);
    if (!folder.IsOpen() || Disk().Sync(folder.Descriptor()) != 0) return;
    // Not synced: a signature that a crash brings back is one the recovery's choice by
    // descriptor still handles.
    const std::uint8_t zero[4] = {};
    try {
        for (const std::uint64_t at : clear) PWrite(zero, sizeof zero, at);
    } catch (const Exception&) {
        // The flush has committed; a signature left is no worse than before.
    }
}

// ---- Flush ----------------------------------------------------------------------------------

std::vector<std::uint8_t> Zip::SerializeDirectory() const {
    std::vector<std::uint8_t> out(std::uint64_t{directorySize_} + kZipEndRecordSize);
    std::size_t pos = 0;
    for (const auto& e : entries_) {
        const std::size_t size = kZipCentralHeaderSize + e.nameLength + e.extraLength + e.commentLength;
        if (pos + size > directorySize_) ThrowCorrupt();
        SerializeCentral(e, out.data() + pos);
        std::memcpy(out.data() + pos + kZipCentralHeaderSize, e.name.data(), e.nameLength);
        pos += size;
    }
    if (pos != directorySize_) ThrowCorrupt();
    ZipEndRecord record;
    record.entriesOnDisk = totalEntries_;
    record.totalEntries = totalEntries_;
    record.directorySize = directorySize_;
    record.directoryOffset = static_cast<std::uint32_t>(directoryOffset_);
    SerializeZipEndRecord(record, out.data() + pos);
    return out;
}

void Zip::Flush() {
    if (!changed_) return;
    RequireWritable();
    if (entries_.empty()) {
        const FileFolder folder = FolderOf(path_);
        if (fd_ >= 0)
            Disk().UnlinkAt(folder.Descriptor(), folder.Name().c_str());
        else
            folder.Unlink(folder.Name());
        CloseDescriptor();
        RemoveMarker();
        staleHeaders_.clear();
    } else {
        if (fd_ < 0) ThrowCorrupt();
        EnsureMarker();
        const std::vector<std::uint8_t> directory = SerializeDirectory();
        const std::uint64_t end = directoryOffset_ + directory.size();
        // Data first, then the directory and the end record, then the whole made durable.
        SyncFile();
        EnsureGrowthFits(end);
        PWrite(directory.data(), directory.size(), directoryOffset_);
        if (FileLength() > end && Disk().Truncate(fd_, static_cast<off_t>(end)) != 0) {
            Platform::SetLastErrorFromErrno();
            throw FileException(path_);
        }
        SyncFile();
        RemoveMarker();
        ClearStaleHeaders();
        // Space the old directory pointed at is free from now on.
        freedSinceFlush_.clear();
        BuildGaps();
    }
    changed_ = false;
    WrittenEntries written;
    written.swap(written_);
    for (const auto& listener : listeners_) listener(*this, written);
}

// ---- Changes --------------------------------------------------------------------------------

void Zip::SortGaps() {
    std::sort(gaps_.begin(), gaps_.end(), [](const Gap& a, const Gap& b) { return a.start < b.start; });
}

// Takes room from the front of a gap; a rest too small for any entry is no longer a gap.
std::uint64_t Zip::TakeFromGap(std::vector<Gap>::iterator gap, std::uint64_t room) {
    const std::uint64_t offset = gap->start;
    if (gap->end - gap->start - room < kZipMinimumGap)
        gaps_.erase(gap);
    else
        gap->start += room;
    return offset;
}

std::uint64_t Zip::Allocate(std::uint64_t room, bool& fromGap) {
    for (auto it = gaps_.begin(); it != gaps_.end(); ++it) {
        if (it->end - it->start < room) continue;
        fromGap = true;
        return TakeFromGap(it, room);
    }
    const std::uint64_t offset = directoryOffset_;
    if (offset + room > kMaxOffset) throw Exception();
    EnsureGrowthFits(offset + room);
    directoryOffset_ = offset + room;
    fromGap = false;
    return offset;
}

void Zip::WriteEntryAt(ZipEntry& e, std::uint64_t offset, bool clearOldSignature, const void* bytes) {
    e.localHeaderOffset = static_cast<std::uint32_t>(offset);
    e.localExtraLength = 0;
    // Written without a descriptor: the directory says so as the new local header does.
    e.descriptorLength = 0;
    e.flags &= static_cast<std::uint16_t>(~kZipDescriptorFlag);
    std::vector<std::uint8_t> header(kZipLocalHeaderSize + e.nameLength);
    SerializeLocal(e, header.data());
    std::memcpy(header.data() + kZipLocalHeaderSize, e.name.data(), e.nameLength);
    if (!clearOldSignature) {
        // Beyond everything else in the file: nothing there for a scan to mistake, so header
        // and bytes go in one call.
        if (fd_ < 0) ThrowCorrupt();
        iovec parts[2] = {{header.data(), header.size()}, {const_cast<void*>(bytes), e.compressedSize}};
        const std::size_t total = header.size() + e.compressedSize;
        const ssize_t n = Disk().WriteVectorAt(fd_, parts, 2, static_cast<off_t>(offset));
        if (n == static_cast<ssize_t>(total)) {
            StartWriteback(total);
            return;
        }
        if (n < 0 && errno != EINTR) {
            const int error = errno;
            Platform::SetLastErrorFromErrno();
            if (IsDiskFull(error)) throw DiskFullException(path_);
            ThrowCorrupt();
        }
        // A short write: finish in the careful order below.
    } else {
        // A gap may start with the local header of what lay there before: no longer valid once
        // new bytes follow it.
        const std::uint8_t zero[4] = {};
        PWrite(zero, sizeof zero, offset);
    }
    PWrite(bytes, e.compressedSize, offset + kZipLocalHeaderSize + e.nameLength);
    PWrite(header.data(), header.size(), offset);
    StartWriteback(header.size() + e.compressedSize);
}

void Zip::AddEntry(const std::string& name, const ContentFileInfo& info, const void* bytes, std::uint32_t length) {
    const int formatCode = MakeContentFormatCode(info.compression, info.encryption);
    AddEntry(name, formatCode, info.crc, info.storedSize, info.size, bytes, length);
}

void Zip::AddEntry(const std::string& name, int formatCode, std::uint32_t crc32, std::uint32_t compressedSize,
                   std::uint32_t uncompressedSize, const void* bytes, std::uint32_t length) {
    VelMutex::ScopedLock lock(mutex_);
    const long found = FindEntry(name);
    PlaceEntry(found, name, FlagsForNewBytes(found), formatCode, crc32, compressedSize, uncompressedSize, bytes,
               length);
}

std::uint16_t Zip::FlagsForNewBytes(long found) const {
    // Nothing of the old bytes' flags holds for new ones but the name's.
    return found < 0 ? 0 : entries_[static_cast<std::size_t>(found)].flags & kZipUtf8Flag;
}

// Writes the bytes as a new entry (found < 0) or in place of the entry at index found.
void Zip::PlaceEntry(long found, const std::string& name, std::uint16_t flags, int formatCode, std::uint32_t crc32,
                     std::uint32_t compressedSize, std::uint32_t uncompressedSize, const void* bytes,
                     std::uint32_t length) {
    RequireWritable();
    if (length != compressedSize || name.size() > 0xFFFF || formatCode < 0 || formatCode > 0xFFFF) throw Exception();
    if (fd_ < 0) ThrowCorrupt();
    // Entry counts are 16-bit: the 65,536th entry cannot be recorded.
    if (found < 0 && entries_.size() >= kZipMaxEntries) throw Exception();
    EnsureMarker();

    ZipEntry e;
    if (found >= 0) e = entries_[static_cast<std::size_t>(found)];
    e.name = name;
    e.nameLength = static_cast<std::uint16_t>(name.size());
    e.flags = flags;
    e.method = static_cast<std::uint16_t>(formatCode);
    e.crc32 = crc32;
    e.compressedSize = compressedSize;
    e.uncompressedSize = uncompressedSize;
    bool fromGap = false;
    const std::uint64_t room = RewrittenExtent(e);
    const std::uint64_t offset = Allocate(room, fromGap);
    try {
        WriteEntryAt(e, offset, fromGap, bytes);
    } catch (...) {
        // Nothing points at the room (a full disk may have taken part of the bytes): it is free
        // for the next entry, and a directory is not written beyond it.
        if (fromGap) {
            gaps_.push_back({offset, offset + room});
            SortGaps();
        } else if (directoryOffset_ == offset + room) {
            directoryOffset_ = offset;
        }
        throw;
    }

    if (found >= 0) {
        ZipEntry& old = entries_[static_cast<std::size_t>(found)];
        // The last good flush's directory still points at the old bytes.
        freedSinceFlush_.push_back({old.localHeaderOffset, old.End()});
        staleHeaders_.push_back(old.localHeaderOffset);
        old = e;
    } else {
        entries_.push_back(e);
        if (indexValid_) index_.emplace(name, entries_.size() - 1);
        ++totalEntries_;
        directorySize_ += kZipCentralHeaderSize + e.nameLength;
    }
    written_[name] = e;
    changed_ = true;
}

void Zip::CopyEntryFrom(Zip& source, const ZipEntry& entry, const std::string& name) {
    // Both locks, in the order of the paths, so two copies in opposite directions cannot
    // deadlock.
    Zip* first = this;
    Zip* second = &source;
    if (source.path_ < path_) std::swap(first, second);
    VelMutex::ScopedLock lockFirst(first->mutex_);
    VelMutex::ScopedLock lockSecond(second->mutex_);
    const auto bytes = source.ReadEntryLocked(entry);
    // The same bytes: their flags (less the descriptor, which is not copied) still hold.
    PlaceEntry(FindEntry(name), name, entry.flags, entry.method, entry.crc32, entry.compressedSize,
               entry.uncompressedSize, bytes->GetData(), bytes->GetSize());
}

void Zip::RemoveEntry(const std::string& name) {
    VelMutex::ScopedLock lock(mutex_);
    RequireWritable();
    const long found = FindEntry(name);
    if (found < 0) throw Exception();
    EraseEntry(static_cast<std::size_t>(found));
}

void Zip::RemoveEntryAt(const std::string& name, std::uint32_t offset) {
    VelMutex::ScopedLock lock(mutex_);
    RequireWritable();
    const long first = FindEntry(name);
    if (first < 0) throw Exception();
    // Further copies of a name stand later in the table than the one the index knows.
    for (auto k = static_cast<std::size_t>(first); k < entries_.size(); ++k) {
        if (entries_[k].localHeaderOffset == offset && entries_[k].name == name) {
            EraseEntry(k);
            return;
        }
    }
    throw Exception();
}

void Zip::EraseEntry(std::size_t index) {
    EnsureMarker();
    const auto it = entries_.begin() + static_cast<long>(index);
    freedSinceFlush_.push_back({it->localHeaderOffset, it->End()});
    staleHeaders_.push_back(it->localHeaderOffset);
    directorySize_ -= kZipCentralHeaderSize + it->nameLength + it->extraLength + it->commentLength;
    --totalEntries_;
    entries_.erase(it);
    InvalidateIndex();
    changed_ = true;
}

// ---- Reading --------------------------------------------------------------------------------

std::shared_ptr<VelMemoryStream> Zip::ReadEntry(const ZipEntry& entry) {
    VelMutex::ScopedLock lock(mutex_);
    return ReadEntryLocked(entry);
}

std::shared_ptr<VelMemoryStream> Zip::ReadEntryLocked(const ZipEntry& entry) {
    if (fd_ < 0) ThrowCorrupt();
    const std::uint64_t offset = entry.localHeaderOffset;
    const std::uint64_t size = entry.compressedSize;
    // Bounded by the archive before anything is allocated.
    const std::uint64_t guess = std::uint64_t{kZipLocalHeaderSize} + entry.nameLength + size;
    if (offset + guess > directoryOffset_ || guess > kMaxOffset) ThrowCorrupt();
    auto stream = std::make_shared<VelMemoryStream>(static_cast<std::uint32_t>(guess));
    std::uint8_t* p = stream->WriteSpace(static_cast<std::uint32_t>(guess));
    if (p == nullptr || !PRead(p, guess, offset)) ThrowCorrupt();
    LocalHeader local;
    local.Parse(p);
    if (local.HasSignature() && !local.HasDescriptor() && local.NeedsZip64() &&
        !ReadLocal(offset, directoryOffset_, local))
        ThrowCorrupt();
    // Sized by the directory where a descriptor follows.
    if (!local.HasSignature() || (!local.HasDescriptor() && local.compressedSize != entry.compressedSize))
        ThrowCorrupt();
    const std::uint64_t skip = local.Size();
    if (local.nameLength == entry.nameLength && local.extraLength == 0) {
        std::memmove(p, p + skip, size);
    } else {
        if (offset + skip + size > directoryOffset_) ThrowCorrupt();
        if (size > 0 && !PRead(p, size, offset + skip)) ThrowCorrupt();
    }
    stream->Resize(static_cast<std::uint32_t>(size));
    stream->Rewind();
    return stream;
}

bool Zip::GetEntryInfo(const std::string& name, ZipEntry& entry) {
    VelMutex::ScopedLock lock(mutex_);
    const long found = FindEntry(name);
    if (found < 0) return false;
    entry = entries_[static_cast<std::size_t>(found)];
    return true;
}

std::vector<ZipEntry> Zip::GetEntries() {
    VelMutex::ScopedLock lock(mutex_);
    return entries_;
}

std::size_t Zip::GetEntryCount() {
    VelMutex::ScopedLock lock(mutex_);
    return entries_.size();
}

bool Zip::FreeSpaceAtLeast(std::uint64_t threshold) {
    VelMutex::ScopedLock lock(mutex_);
    RequireWritable();
    std::uint64_t sum = 0;
    for (const auto& g : gaps_) sum += g.end - g.start;
    for (const auto& g : freedSinceFlush_) sum += g.end - g.start;
    return sum >= threshold;
}

void Zip::FlushChanges() {
    VelMutex::ScopedLock lock(mutex_);
    Flush();
}

std::uint64_t Zip::GrowthToFlush() {
    VelMutex::ScopedLock lock(mutex_);
    if (!changed_ || entries_.empty() || fd_ < 0) return 0;
    const std::uint64_t end = directoryOffset_ + directorySize_ + kZipEndRecordSize;
    const std::uint64_t length = FileLength();
    return end > length ? end - length : 0;
}

void Zip::RevertChanges() {
    VelMutex::ScopedLock lock(mutex_);
    if (!changed_) return;
    CloseDescriptor();
    RecoverFromMarker(false);
    if (FileExists(MarkerPath(path_))) throw FileException(MarkerPath(path_));
    // An archive that the changes made is gone again and stays closed (nothing is made in its
    // place); any other opens as the marker left it.
    if (FileExists(path_)) {
        Open();
        return;
    }
    ClearDirectory();
    written_.clear();
    changed_ = false;
}

bool Zip::IsModified() {
    VelMutex::ScopedLock lock(mutex_);
    return changed_;
}

void Zip::SetMode(unsigned bits) {
    VelMutex::ScopedLock lock(mutex_);
    if (bits == mode_ || (bits & kZipWritable) == 0 || (mode_ & kZipWritable) != 0) return;
    mode_ |= kZipWritable;
    Flush();
    CloseDescriptor();
    Open();
}

void Zip::AddFlushListener(FlushListener listener) {
    VelMutex::ScopedLock lock(mutex_);
    listeners_.push_back(std::move(listener));
}

// ---- Verification ---------------------------------------------------------------------------

bool Zip::ContentCrcMatches(const ZipEntry& entry, const VelMemoryStream& stored) const {
    int compression = 0, encryption = 0;
    // Codes this program cannot decode are not judged.
    if (!SplitContentFormatCode(entry.method, compression, encryption) || encryption == 2) return true;
    const std::uint8_t* data = stored.GetData();
    std::uint32_t size = stored.GetSize();
    std::vector<std::uint8_t> plain;
    if (encryption == 1) {
        plain.assign(data, data + size);
        Rc4Stream::ForContent(entry.crc32).Decrypt(plain.data(), plain.size(), plain.data());
        data = plain.data();
    }
    VelMemoryStream inflated;
    if (compression == 1) {
        try {
            InflateRaw(data, size, inflated, entry.uncompressedSize);
        } catch (const Exception&) {
            return false;
        }
        data = inflated.GetData();
        size = inflated.GetSize();
    }
    return size == entry.uncompressedSize && Crc32(data, size) == entry.crc32;
}

std::optional<std::uint32_t> Zip::StoredCrc(const ZipEntry& entry) const {
    const std::uint64_t offset = entry.localHeaderOffset;
    LocalHeader local;
    if (!ReadLocal(offset, directoryOffset_, local)) return std::nullopt;
    if (!local.HasSignature() || (!local.HasDescriptor() && local.compressedSize != entry.compressedSize))
        return std::nullopt;
    std::uint64_t at = offset + local.Size();
    std::uint64_t left = entry.compressedSize;
    if (at + left > directoryOffset_) return std::nullopt;
    // Streamed through one block per thread: no buffer the size of the entry, no allocation
    // per entry.
    thread_local std::vector<std::uint8_t> block(1 << 20);
    std::uint32_t crc = 0;
    while (left > 0) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
        if (!PRead(block.data(), n, at)) return std::nullopt;
        crc = Crc32Update(crc, block.data(), n);
        at += n;
        left -= n;
    }
    return crc;
}

bool Zip::StoredCrcMatches(std::size_t index, const ContentFileInfo& descriptor, bool repair) {
    const auto crc = StoredCrc(entries_[index]);
    if (!crc) return false;
    if (*crc == descriptor.storedCrc) return true;
    const ZipEntry e = entries_[index];
    if (!repair || e.method == ContentFormat::kStored) return false;
    std::shared_ptr<VelMemoryStream> stored;
    try {
        stored = ReadEntryLocked(e);
    } catch (const CorruptException&) {
        return false;
    }
    // Decoded and encoded again: a damaged coding that still decodes comes back whole.
    try {
        const auto plain = ZipManager::ConvertContentFormat(stored->GetData(), stored->GetSize(), e.method,
                                                            ContentFormat::kStored, e.crc32);
        const auto again = ZipManager::ConvertContentFormat(plain->GetData(), plain->GetSize(), ContentFormat::kStored,
                                                            e.method, e.crc32);
        if (Crc32(again->GetData(), again->GetSize()) != descriptor.storedCrc) return false;
        PlaceEntry(static_cast<long>(index), e.name, FlagsForNewBytes(static_cast<long>(index)),
                   MakeContentFormatCode(descriptor.compression, descriptor.encryption), descriptor.crc,
                   descriptor.storedSize, descriptor.size, again->GetData(), again->GetSize());
        return true;
    } catch (const Exception&) {
        return false;
    }
}

void Zip::Verify(unsigned flags, const std::function<bool(std::size_t)>& progress,
                 const std::function<void(const std::string&)>& badEntry, const std::shared_ptr<ThreadJob>& job) {
    VelMutex::ScopedLock lock(mutex_);
    VerifyLocked(flags, progress, badEntry, job);
}

void Zip::VerifyLocked(unsigned flags, const std::function<bool(std::size_t)>& progress,
                       const std::function<void(const std::string&)>& badEntry, const std::shared_ptr<ThreadJob>& job) {
    // One map for the whole walk, even should the tables be loaded again meanwhile.
    const auto descriptors = (flags & kZipCheckCrc) != 0 ? GetFileDescriptors() : nullptr;
    std::vector<std::size_t> bad;
    for (std::size_t k = 0; k < entries_.size(); ++k) {
        if (job && job->IsAborted()) return;
        if (progress && !progress(k)) return;
        const ZipEntry& e = entries_[k];
        bool good = e.localHeaderOffset < directoryOffset_;
        if (good && (flags & kZipCheckLocalHeaders) != 0) {
            LocalHeader local;
            good = ReadLocal(e.localHeaderOffset, directoryOffset_, local) && local.Describes(e) &&
                   e.localHeaderOffset + local.Size() + e.compressedSize <= directoryOffset_;
            if (good && e.nameLength > 0) {
                std::string name(e.nameLength, '\0');
                good = PRead(name.data(), name.size(), e.localHeaderOffset + kZipLocalHeaderSize) && name == e.name;
            }
        }
        if (good && (flags & kZipCheckCrc) != 0) {
            const auto found = descriptors->find(e.name);
            if (found == descriptors->end()) {
                good = false;
            } else {
                const ContentFileInfo& d = found->second;
                int code = -1;
                try {
                    code = MakeContentFormatCode(d.compression, d.encryption);
                } catch (const Exception&) {
                }
                // Another version of the file, or the file in another form: the descriptor's
                // stored CRC-32 does not describe these bytes.
                if (d.crc == e.crc32 && code == e.method) good = StoredCrcMatches(k, d, (flags & kZipRemoveBad) != 0);
            }
        }
        if (good && (flags & kVerifyContentCrc) != 0) {
            try {
                good = ContentCrcMatches(e, *ReadEntryLocked(e));
            } catch (const CorruptException&) {
                good = false;
            }
        }
        if (good) continue;
        if ((flags & kZipRemoveBad) == 0) ThrowCorrupt();
        bad.push_back(k);
        if (badEntry) badEntry(entries_[k].name);
    }
    if (bad.empty()) return;
    RequireWritable();
    // From the back, so that the indices still to come stay valid.
    for (auto it = bad.rbegin(); it != bad.rend(); ++it) EraseEntry(*it);
}

// ---- Compaction -----------------------------------------------------------------------------

std::uint64_t Zip::ParkingPlace(const ZipEntry& entry, bool& fromGap) {
    const std::uint64_t room = RewrittenExtent(entry);
    // A gap above the entry has not been touched by the compaction and is free in the marker's
    // directory.
    for (auto it = gaps_.begin(); it != gaps_.end(); ++it) {
        if (it->start < entry.End() || it->end - it->start < room) continue;
        fromGap = true;
        return TakeFromGap(it, room);
    }
    // The end of the file: the marker holds the directory that lies there.
    fromGap = false;
    const std::uint64_t offset = directoryOffset_;
    if (offset + room > kMaxOffset) throw Exception();
    EnsureGrowthFits(offset + room);
    directoryOffset_ = offset + room;
    return offset;
}

void Zip::Compact(const std::shared_ptr<ThreadJob>& job) {
    VelMutex::ScopedLock lock(mutex_);
    RequireWritable();
    if (fd_ < 0) ThrowCorrupt();
    // Space freed before the compaction becomes writable once the marker no longer points at it.
    if (!freedSinceFlush_.empty()) CommitToMarker();
    std::stable_sort(entries_.begin(), entries_.end(),
                     [](const ZipEntry& a, const ZipEntry& b) { return a.localHeaderOffset < b.localHeaderOffset; });
    InvalidateIndex();
    const auto progress = job ? job->GetProgress() : nullptr;

    constexpr std::uint64_t kNothing = std::numeric_limits<std::uint64_t>::max();
    // The lowest old place of an entry moved since the marker was last brought up to date: the
    // marker's directory still points there, so nothing may be written from there on.
    std::uint64_t vacatedFrom = kNothing;
    auto move = [&](ZipEntry& e, std::uint64_t offset, bool clearOld, const VelMemoryStream& bytes) {
        const Gap old{e.localHeaderOffset, e.End()};
        WriteEntryAt(e, offset, clearOld, bytes.GetData());
        freedSinceFlush_.push_back(old);
        staleHeaders_.push_back(old.start);
        vacatedFrom = std::min(vacatedFrom, old.start);
        written_[e.name] = e;
        changed_ = true;
    };

    std::uint64_t writePos = 0;
    bool aborted = false;
    try {
        for (auto& e : entries_) {
            if (job && job->IsAborted()) {
                aborted = true;
                break;
            }
            if (e.localHeaderOffset < writePos) ThrowCorrupt();
            // The bytes walked in the file; a moved entry is written without a local extra
            // field and may take less.
            const std::uint64_t extent = e.Extent();
            if (e.localHeaderOffset > writePos) {
                EnsureMarker();
                const auto bytes = ReadEntryLocked(e);
                const std::uint64_t room = RewrittenExtent(e);
                if (writePos + room > std::min(vacatedFrom, std::uint64_t{e.localHeaderOffset})) {
                    if (vacatedFrom != kNothing) {
                        CommitToMarker();
                        vacatedFrom = kNothing;
                    }
                    if (writePos + room > e.localHeaderOffset) {
                        // The new place overlaps the old one, which the marker points at.
                        bool fromGap = false;
                        const std::uint64_t parked = ParkingPlace(e, fromGap);
                        move(e, parked, fromGap, *bytes);
                        CommitToMarker();
                        vacatedFrom = kNothing;
                    }
                }
                move(e, writePos, true, *bytes);
            }
            // Where the entry now ends, as written.
            writePos = e.End();
            if (progress) progress->AddDone(extent);
        }
        if (!aborted && !changed_ && writePos == directoryOffset_) {
            // Nothing to move and nothing unwritten.
            gaps_.clear();
        } else if (!aborted) {
            // The directory follows the last entry; the marker says so before it is written
            // there, over places it may still point at.
            directoryOffset_ = writePos;
            gaps_.clear();
            changed_ = true;
            CommitToMarker();
            Flush();
            if (fd_ < 0 && !entries_.empty()) ThrowCorrupt();
        } else {
            // Stopped: every hole is free once the marker matches the table.
            CommitToMarker();
            BuildGaps();
        }
    } catch (...) {
        // Gaps below the write position may be taken: none is offered until the next flush.
        gaps_.clear();
        throw;
    }
}

}  // namespace Vel
