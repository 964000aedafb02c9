/*
 * Computes a table-driven 32-bit CRC of a byte range, with a carry-less-multiply path for inputs
 * of 64 bytes or more on CPUs with pclmul and sse4.1. Both paths advance the same running
 * register, which the public functions complement on entry and exit, so passing one call's result
 * back as crc continues the CRC over further bytes. Crc32Update picks the path, and
 * Crc32Accelerated folds a multiple of 16 bytes and leaves the tail to the table loop.
 */
#include "foundation/data/Crc32.h"

#include "foundation/data/MemoryStream.h"

#include <immintrin.h>

#include <array>
#include <cstring>

namespace {

using Tables = std::array<std::array<std::uint32_t, 256>, 8>;

// Entry [k][n] is the register after byte n and then k zero bytes, so SliceBy8 can look up eight
// bytes at once; row 0 shifts each byte value eight times, xoring in the constant whenever a set
// bit drops out.
constexpr Tables MakeTables() {
    Tables t{};
    for (std::uint32_t n = 0; n < 256; ++n) {
        std::uint32_t c = n;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t[0][n] = c;
    }
    for (std::uint32_t n = 0; n < 256; ++n)
        for (int k = 1; k < 8; ++k) t[k][n] = (t[k - 1][n] >> 8) ^ t[0][t[k - 1][n] & 0xFF];
    return t;
}

constexpr Tables kTables = MakeTables();

// The running (non-complemented) register over the bytes, eight at a time.
std::uint32_t SliceBy8(std::uint32_t c, const unsigned char* p, std::size_t n) {
    while (n >= 8) {
        std::uint32_t lo, hi;
        // On the little-endian x86 hosts this file targets, lo's low byte is p[0], which the row
        // choice below relies on.
        std::memcpy(&lo, p, 4);
        std::memcpy(&hi, p + 4, 4);
        lo ^= c;
        // p[0] still has seven bytes to pass through and so takes row 7; p[7] takes row 0.
        c = kTables[7][lo & 0xFF] ^ kTables[6][(lo >> 8) & 0xFF] ^ kTables[5][(lo >> 16) & 0xFF] ^
            kTables[4][lo >> 24] ^ kTables[3][hi & 0xFF] ^ kTables[2][(hi >> 8) & 0xFF] ^
            kTables[1][(hi >> 16) & 0xFF] ^ kTables[0][hi >> 24];
        p += 8;
        n -= 8;
    }
    while (n--) c = kTables[0][(c ^ *p++) & 0xFF] ^ (c >> 8);
    return c;
}

// Folds 64-byte blocks with carry-less multiplication, then reduces with Barrett's method.
// len is at least 64 and a multiple of 16; c is the running register.
__attribute__((target("pclmul,sse4.1"))) std::uint32_t Fold(std::uint32_t c, const unsigned char* buf,
                                                            std::size_t len) {
    alignas(16) static const std::uint64_t k1k2[] = {0x0154442bd4, 0x01c6e41596};
    alignas(16) static const std::uint64_t k3k4[] = {0x01751997d0, 0x00ccaa009e};
    alignas(16) static const std::uint64_t k5k0[] = {0x0163cd6124, 0x0000000000};
    alignas(16) static const std::uint64_t poly[] = {0x01db710641, 0x01f7011641};

    __m128i x0, x1, x2, x3, x4, x5, x6, x7, x8, y5, y6, y7, y8;
    x1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 0x00));
    x2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 0x10));
    x3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 0x20));
    x4 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 0x30));
    // The register is xored into the first four bytes, as SliceBy8 does, before any folding.
    x1 = _mm_xor_si128(x1, _mm_cvtsi32_si128(static_cast<int>(c)));
    x0 = _mm_load_si128(reinterpret_cast<const __m128i*>(k1k2));
    buf += 64;
    len -= 64;
    // Four accumulators each hold 16 bytes; each pass multiplies them by the folding constants and
    // xors in the next 64 bytes. With len 96 no pass runs, since only 32 bytes remain after the
    // first block.
    while (len >= 64) {
        x5 = _mm_clmulepi64_si128(x1, x0, 0x00);
        x6 = _mm_clmulepi64_si128(x2, x0, 0x00);
        x7 = _mm_clmulepi64_si128(x3, x0, 0x00);
        x8 = _mm_clmulepi64_si128(x4, x0, 0x00);
        x1 = _mm_clmulepi64_si128(x1, x0, 0x11);
        x2 = _mm_clmulepi64_si128(x2, x0, 0x11);
        x3 = _mm_clmulepi64_si128(x3, x0, 0x11);
        x4 = _mm_clmulepi64_si128(x4, x0, 0x11);
        y5 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 0x00));
        y6 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 0x10));
        y7 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 0x20));
        y8 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 0x30));
        x1 = _mm_xor_si128(_mm_xor_si128(x1, x5), y5);
        x2 = _mm_xor_si128(_mm_xor_si128(x2, x6), y6);
        x3 = _mm_xor_si128(_mm_xor_si128(x3, x7), y7);
        x4 = _mm_xor_si128(_mm_xor_si128(x4, x8), y8);
        buf += 64;
        len -= 64;
    }
    // Combines the four accumulators into one, then folds in whatever whole 16-byte pieces are
    // left.
    x0 = _mm_load_si128(reinterpret_cast<const __m128i*>(k3k4));
    x5 = _mm_clmulepi64_si128(x1, x0, 0x00);
    x1 = _mm_clmulepi64_si128(x1, x0, 0x11);
    x1 = _mm_xor_si128(_mm_xor_si128(x1, x2), x5);
    x5 = _mm_clmulepi64_si128(x1, x0, 0x00);
    x1 = _mm_clmulepi64_si128(x1, x0, 0x11);
    x1 = _mm_xor_si128(_mm_xor_si128(x1, x3), x5);
    x5 = _mm_clmulepi64_si128(x1, x0, 0x00);
    x1 = _mm_clmulepi64_si128(x1, x0, 0x11);
    x1 = _mm_xor_si128(_mm_xor_si128(x1, x4), x5);
    while (len >= 16) {
        x2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf));
        x5 = _mm_clmulepi64_si128(x1, x0, 0x00);
        x1 = _mm_clmulepi64_si128(x1, x0, 0x11);
        x1 = _mm_xor_si128(_mm_xor_si128(x1, x2), x5);
        buf += 16;
        len -= 16;
    }
    // 128 bits down to 64.
    x2 = _mm_clmulepi64_si128(x1, x0, 0x10);
    x3 = _mm_setr_epi32(~0, 0, ~0, 0);
    x1 = _mm_srli_si128(x1, 8);
    x1 = _mm_xor_si128(x1, x2);
    x0 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(k5k0));
    x2 = _mm_srli_si128(x1, 4);
    x1 = _mm_and_si128(x1, x3);
    x1 = _mm_clmulepi64_si128(x1, x0, 0x00);
    x1 = _mm_xor_si128(x1, x2);
    // Barrett reduction to 32 bits.
    x0 = _mm_load_si128(reinterpret_cast<const __m128i*>(poly));
    x2 = _mm_and_si128(x1, x3);
    x2 = _mm_clmulepi64_si128(x2, x0, 0x10);
    x2 = _mm_and_si128(x2, x3);
    x2 = _mm_clmulepi64_si128(x2, x0, 0x00);
    x1 = _mm_xor_si128(x1, x2);
    return static_cast<std::uint32_t>(_mm_extract_epi32(x1, 1));
}

bool DetectPclmul() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
}

// Set during dynamic initialization; a call from another file's static initializer that runs
// earlier sees false from zero-initialization and takes the portable path.
const bool kHasPclmul = DetectPclmul();

}  // namespace

namespace Vel::Detail {

std::uint32_t Crc32Portable(std::uint32_t crc, const void* data, std::size_t length) {
    return ~SliceBy8(~crc, static_cast<const unsigned char*>(data), length);
}

bool Crc32HasAcceleration() { return kHasPclmul; }

// Returns false, leaving result unset, when the CPU lacks the instructions.
bool Crc32Accelerated(std::uint32_t crc, const void* data, std::size_t length, std::uint32_t& result) {
    if (!kHasPclmul) return false;
    const auto* p = static_cast<const unsigned char*>(data);
    std::uint32_t c = ~crc;
    if (length >= 64) {
        // Rounds down to a multiple of 16 as Fold requires: length 100 sends 96 bytes to Fold and
        // 4 to SliceBy8. Below 64 bytes only the table loop runs.
        const std::size_t chunk = length & ~static_cast<std::size_t>(15);
        c = Fold(c, p, chunk);
        p += chunk;
        length -= chunk;
    }
    result = ~SliceBy8(c, p, length);
    return true;
}

}  // namespace Vel::Detail

std::uint32_t Crc32Update(std::uint32_t crc, const void* data, std::size_t length) {
    std::uint32_t result;
    if (length >= 64 && Vel::Detail::Crc32Accelerated(crc, data, length, result)) return result;
    return Vel::Detail::Crc32Portable(crc, data, length);
}

std::uint32_t Crc32(const void* data, std::size_t length) { return Crc32Update(0, data, length); }

// Covers all GetSize bytes from GetData, whatever the stream position.
std::uint32_t Crc32OfStream(const VelMemoryStream& stream) { return Crc32(stream.GetData(), stream.GetSize()); }
