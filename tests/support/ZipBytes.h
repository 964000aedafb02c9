#pragma once
// Zip packages written byte by byte, as other tools write them: the system that made an entry
// (MS-DOS for Windows, Java and .NET writers), its external attributes, a data descriptor
// after the data (with or without its signature, with or without the sizes in the local
// header too), stored bytes under any method number and flags, zip64 end records, and the
// hostile layouts a library would never write (a local header shared by two entries, a local
// name, method or size that differs from the central one, a descriptor that does, bytes between
// the central directory and the end record). For tests only; no state.

#include <zlib.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace Vel::Test {

struct ZipBytesEntry {
    ZipBytesEntry(std::string entryName, std::string entryData, std::uint8_t system = 0,
                  std::uint32_t attributes = 0x20)
        : name(std::move(entryName)), data(std::move(entryData)), madeBy(system), externalAttributes(attributes) {}

    std::string name;
    std::string data;                         // stored as given (method 0 unless `method` says otherwise)
    std::uint8_t madeBy = 0;                  // 0 MS-DOS, 3 Unix
    std::uint32_t externalAttributes = 0x20;  // MS-DOS "archive"; Unix: mode << 16
    std::uint16_t method = 0;
    std::uint16_t flags = 0;           // bit 0 encrypted, bit 3 data descriptor
    bool dataDescriptor = false;       // sizes and CRC after the data (with its signature), zero in the local header
    std::string localName;             // "" = name
    int localMethod = -1;              // -1 = method
    std::int64_t localSize = -1;       // both sizes in the local header; -1 = the data's (0 with a descriptor)
    std::int64_t descriptorSize = -1;  // both sizes in the descriptor; -1 = the data's
    int sharesLocalHeaderOf = -1;      // index of an earlier entry whose local header this one points at
    bool localSizes = false;           // with dataDescriptor: the CRC and sizes in the local header as well
    bool descriptorSignature = true;
};

// gapBeforeEnd: bytes between the central directory and the end record. zip64: a zip64 end
// record and its locator before the end record, whose counts then say 0xFFFF (as writers do from
// 65,535 entries on).
inline std::string MakeZipBytes(const std::vector<ZipBytesEntry>& entries, const std::string& gapBeforeEnd = {},
                                bool zip64 = false) {
    std::string out;
    const auto put16 = [](std::string& s, std::uint32_t v) {
        s += static_cast<char>(v & 0xFF);
        s += static_cast<char>((v >> 8) & 0xFF);
    };
    const auto put32 = [&](std::string& s, std::uint32_t v) {
        put16(s, v & 0xFFFF);
        put16(s, v >> 16);
    };
    std::string central;
    std::vector<std::uint32_t> offsets;
    for (const ZipBytesEntry& e : entries) {
        const auto crc = static_cast<std::uint32_t>(
            ::crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size())));
        const auto size = static_cast<std::uint32_t>(e.data.size());
        const std::uint16_t flags = e.flags | (e.dataDescriptor ? 0x0008 : 0);
        std::uint32_t offset;
        if (e.sharesLocalHeaderOf >= 0) {
            offset = offsets[static_cast<std::size_t>(e.sharesLocalHeaderOf)];
        } else {
            offset = static_cast<std::uint32_t>(out.size());
            const std::string& localName = e.localName.empty() ? e.name : e.localName;
            const bool zeroed = e.dataDescriptor && !e.localSizes;
            const auto localSize = e.localSize >= 0 ? static_cast<std::uint32_t>(e.localSize) : zeroed ? 0 : size;
            put32(out, 0x04034b50);
            put16(out, 20);
            put16(out, flags);
            put16(out, e.localMethod >= 0 ? static_cast<std::uint32_t>(e.localMethod) : e.method);
            put16(out, 0);     // time
            put16(out, 0x21);  // date: 1980-01-01
            put32(out, zeroed ? 0 : crc);
            put32(out, localSize);
            put32(out, localSize);
            put16(out, static_cast<std::uint32_t>(localName.size()));
            put16(out, 0);
            out += localName;
            out += e.data;
            if (e.dataDescriptor) {
                const auto described = e.descriptorSize >= 0 ? static_cast<std::uint32_t>(e.descriptorSize) : size;
                if (e.descriptorSignature) put32(out, 0x08074b50);
                put32(out, crc);
                put32(out, described);
                put32(out, described);
            }
        }
        offsets.push_back(offset);
        put32(central, 0x02014b50);
        put16(central, static_cast<std::uint32_t>(e.madeBy) << 8 | 20);
        put16(central, 20);
        put16(central, flags);
        put16(central, e.method);
        put16(central, 0);
        put16(central, 0x21);
        put32(central, crc);
        put32(central, size);
        put32(central, size);
        put16(central, static_cast<std::uint32_t>(e.name.size()));
        put16(central, 0);  // extra
        put16(central, 0);  // comment
        put16(central, 0);  // disk
        put16(central, 0);  // internal attributes
        put32(central, e.externalAttributes);
        put32(central, offset);
        central += e.name;
    }
    const auto directoryOffset = static_cast<std::uint32_t>(out.size());
    out += central;
    out += gapBeforeEnd;
    const auto count = static_cast<std::uint32_t>(entries.size());
    if (zip64) {
        const auto put64 = [&](std::string& s, std::uint64_t v) {
            put32(s, static_cast<std::uint32_t>(v));
            put32(s, static_cast<std::uint32_t>(v >> 32));
        };
        const auto record = static_cast<std::uint64_t>(out.size());
        put32(out, 0x06064b50);
        put64(out, 44);  // the record's size after this field
        put16(out, 45);
        put16(out, 45);
        put32(out, 0);
        put32(out, 0);
        put64(out, count);
        put64(out, count);
        put64(out, central.size());
        put64(out, directoryOffset);
        put32(out, 0x07064b50);
        put32(out, 0);
        put64(out, record);
        put32(out, 1);
    }
    const std::uint32_t counted = zip64 && count >= 0xFFFF ? 0xFFFF : count;
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    put16(out, counted);
    put16(out, counted);
    put32(out, static_cast<std::uint32_t>(central.size()));
    put32(out, directoryOffset);
    put16(out, 0);
    return out;
}

inline std::string MakeZipBytes(const std::vector<ZipBytesEntry>& entries, bool zip64) {
    return MakeZipBytes(entries, std::string(), zip64);
}

}  // namespace Vel::Test
