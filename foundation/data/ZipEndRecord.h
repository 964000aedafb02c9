#pragma once
// The zip end-of-central-directory record: where it is found and what it says. Shared by the
// archive class and the pak naming, which needs an archive's entry count without opening it.
//
// Contract:
// - FindZipEndRecord scans a file's tail forward from its first byte and takes the first
//   position where the signature and all 22 bytes of the record fit inside the tail.
// - An archive of more than 65,535 entries (or with its directory past 4 GiB) carries a zip64
//   end record before the end record, found through the locator right before it; its end
//   record's fields then only say 0xFFFF or 0xFFFFFFFF. ParseZip64Locator and
//   ParseZip64EndRecord read the two; the caller reads their bytes.
// - ReadZipEndRecord reads the end record found in a file's last 256 bytes, ReadZipEntryCount
//   its total-entries field; false when the file cannot be read or has none. The file is never
//   read through a link, neither under its name nor on the way below the shared folder
//   (SharedFolder.h).
// - Reentrant; no shared state, no locks.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

inline constexpr std::uint32_t kZipEndSignature = 0x06054b50;
inline constexpr std::uint32_t kZipEndRecordSize = 22;
// The end record is looked for in the last 256 bytes of a file.
inline constexpr std::uint32_t kZipEndSearchSpan = 256;
// Entry counts are 16-bit in the record.
inline constexpr std::uint32_t kZipMaxEntries = 65535;

inline constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
inline constexpr std::uint32_t kZip64LocatorSize = 20;
inline constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
inline constexpr std::uint32_t kZip64EndRecordSize = 56;

struct ZipEndRecord {
    std::uint16_t disk = 0;
    std::uint16_t directoryDisk = 0;
    std::uint16_t entriesOnDisk = 0;
    std::uint16_t totalEntries = 0;
    std::uint32_t directorySize = 0;
    std::uint32_t directoryOffset = 0;
    std::uint16_t commentLength = 0;
};

struct Zip64EndRecord {
    std::uint64_t entriesOnDisk = 0;
    std::uint64_t totalEntries = 0;
    std::uint64_t directorySize = 0;
    std::uint64_t directoryOffset = 0;
};

// Position of the record within tail[0, length), or nullopt.
std::optional<std::size_t> FindZipEndRecord(const std::uint8_t* tail, std::size_t length);
ZipEndRecord ParseZipEndRecord(const std::uint8_t* record);
void SerializeZipEndRecord(const ZipEndRecord& record, std::uint8_t* out);
// The file offset of the zip64 end record, from the locator's 20 bytes; nullopt when they are
// no locator.
std::optional<std::uint64_t> ParseZip64Locator(const std::uint8_t* locator);
// The zip64 end record's fields from its first 56 bytes; nullopt without its signature.
std::optional<Zip64EndRecord> ParseZip64EndRecord(const std::uint8_t* record);

bool ReadZipEndRecord(const std::string& path, ZipEndRecord& record);
bool ReadZipEntryCount(const std::string& path, std::uint32_t& count);
