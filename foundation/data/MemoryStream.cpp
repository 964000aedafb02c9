/*
 * Implements a byte buffer with one position for reading and writing and a sticky failure flag. A
 * stream either owns its block, freed with delete[] and grown by reallocation, or borrows one it
 * never grows or frees. size_ is the high-water mark of writes and reads stop there; while good_
 * is false, Write, WriteSpace and ReadSpan do nothing until a valid Seek, Rewind, Adopt or
 * LoadFile of an openable file clears it. With kThrowOnFailure set, the first failure throws.
 */
#include "foundation/data/MemoryStream.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <fstream>
#include <limits>
#include <new>
#include <utility>

#include "foundation/core/Exception.h"
#include "foundation/core/FatalError.h"

namespace {
constexpr std::uint64_t kMaxLength = std::numeric_limits<std::uint32_t>::max();
}

VelMemoryStream::VelMemoryStream(std::uint32_t capacity) : flags_(kOwnsBlock) {
    if (capacity > 0) {
        data_ = new (std::nothrow) std::uint8_t[capacity];
        if (data_ == nullptr) Vel::FatalError("VelMemoryStream: out of memory");
        capacity_ = capacity;
    }
}

// Borrows the caller's block as already written: size_ is length, so it can be read at once, and
// with kOwnsBlock unset here it is never freed or grown.
VelMemoryStream::VelMemoryStream(void* data, std::uint32_t length)
    : data_(static_cast<std::uint8_t*>(data)), capacity_(length), size_(length) {}

VelMemoryStream::VelMemoryStream(VelMemoryStream&& other) noexcept : flags_(0) { Swap(other); }

VelMemoryStream& VelMemoryStream::operator=(VelMemoryStream&& other) noexcept {
    if (this != &other) {
        // The old contents of this pass to moved and are freed when it goes out of scope.
        VelMemoryStream moved(std::move(other));
        Swap(moved);
    }
    return *this;
}

VelMemoryStream::~VelMemoryStream() { FreeBlock(); }

void VelMemoryStream::FreeBlock() noexcept {
    if (HasFlags(kOwnsBlock)) delete[] data_;
    data_ = nullptr;
}

// Only the change from good to failed can throw; later failures return at once.
void VelMemoryStream::SetFailed() {
    if (!good_) return;
    good_ = false;
    if (HasFlags(kThrowOnFailure)) throw Vel::Exception();
}

void VelMemoryStream::Reserve(std::uint32_t n) {
    if (std::uint64_t{position_} + n > capacity_) Grow(n);
}

void VelMemoryStream::Grow(std::uint32_t n) {
    if (n == 0) Vel::FatalError("VelMemoryStream::Grow(0)");
    if (!HasFlags(kOwnsBlock)) {
        SetFailed();
        return;
    }
    const std::uint64_t target = std::uint64_t{capacity_} + n;
    if (target > kMaxLength) {
        SetFailed();
        return;
    }
    std::uint64_t c = capacity_;
    // Each step adds c divided by its bit width, plus one, so growth starts near doubling and
    // slows for large blocks: 0, 1, 2, 4, 6 and so on, and 1000 becomes 1101.
    while (c < target) {
        const auto k = static_cast<std::uint64_t>(std::bit_width(c + 1));
        c = c + c / k + 1;
    }
    c = std::min(c, kMaxLength);
    auto* block = new (std::nothrow) std::uint8_t[c];
    if (block == nullptr) Vel::FatalError("VelMemoryStream: out of memory");
    // The whole old capacity is copied; bytes beyond it stay uninitialized.
    if (capacity_ > 0) std::memcpy(block, data_, capacity_);
    delete[] data_;
    data_ = block;
    capacity_ = static_cast<std::uint32_t>(c);
}

void VelMemoryStream::Write(const void* bytes, std::uint32_t n) {
    if (!good_ || n == 0) return;
    // A borrowed stream without a block has nowhere to put the bytes; an owning one grows.
    if (data_ == nullptr && !HasFlags(kOwnsBlock)) {
        SetFailed();
        return;
    }
    Reserve(n);
    if (!good_) return;
    std::memcpy(data_ + position_, bytes, n);
    position_ += n;
    size_ = std::max(size_, position_);
}

// Hands the caller n bytes at the position to fill and moves position and size past them; the
// pointer is valid only until the block next grows.
std::uint8_t* VelMemoryStream::WriteSpace(std::uint32_t n) {
    if (!good_) return nullptr;
    if (n == 0) return data_ == nullptr ? nullptr : data_ + position_;
    if (data_ == nullptr && !HasFlags(kOwnsBlock)) {
        SetFailed();
        return nullptr;
    }
    Reserve(n);
    if (!good_) return nullptr;
    std::uint8_t* space = data_ + position_;
    position_ += n;
    size_ = std::max(size_, position_);
    return space;
}

// Moves over bytes already inside the block without growing it or checking good_; going past the
// capacity fails.
void VelMemoryStream::Advance(std::uint32_t n) {
    if (std::uint64_t{position_} + n > capacity_) {
        SetFailed();
        return;
    }
    position_ += n;
    size_ = std::max(size_, position_);
}

const std::uint8_t* VelMemoryStream::ReadSpan(std::uint32_t n) {
    if (!good_ || data_ == nullptr || GetRemaining() < n) {
        SetFailed();
        return nullptr;
    }
    const std::uint8_t* span = data_ + position_;
    position_ += n;
    return span;
}

// The position is set even when the seek fails; a seek up to size_ itself clears an earlier
// failure.
void VelMemoryStream::Seek(std::uint32_t p) {
    position_ = p;
    if (p > size_) {
        SetFailed();
        return;
    }
    good_ = true;
}

// Saturates instead of wrapping and marks failure directly, so it never throws.
void VelMemoryStream::Skip(std::uint32_t n) {
    const std::uint64_t p = std::uint64_t{position_} + n;
    position_ = static_cast<std::uint32_t>(std::min(p, kMaxLength));
    if (p > size_) good_ = false;
}

void VelMemoryStream::Rewind() noexcept {
    position_ = 0;
    good_ = true;
}

void VelMemoryStream::Resize(std::uint32_t n) {
    if (n > capacity_) {
        Grow(n - capacity_);
        if (good_) size_ = n;
        return;
    }
    size_ = n;
    position_ = std::min(position_, n);
}

void VelMemoryStream::Swap(VelMemoryStream& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(capacity_, other.capacity_);
    std::swap(size_, other.size_);
    std::swap(position_, other.position_);
    std::swap(flags_, other.flags_);
    std::swap(good_, other.good_);
}

// The block must come from new[], since FreeBlock releases it with delete[]; other flags are kept.
void VelMemoryStream::Adopt(std::uint8_t* data, std::uint32_t length) {
    FreeBlock();
    flags_ |= kOwnsBlock;
    data_ = data;
    capacity_ = size_ = length;
    position_ = 0;
    good_ = true;
}

bool VelMemoryStream::LoadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) {
        good_ = false;
        size_ = position_ = 0;
        return false;
    }
    const std::streamoff length = in.tellg();
    // The file replaces the contents from offset 0, reusing the block and growing an owning one; a
    // borrowed block too small for the file fails in WriteSpace.
    position_ = 0;
    good_ = true;
    if (length < 0 || static_cast<std::uint64_t>(length) > kMaxLength) {
        good_ = false;
        size_ = 0;
        return false;
    }
    const auto n = static_cast<std::uint32_t>(length);
    if (n == 0) {
        size_ = 0;
        return true;
    }
    std::uint8_t* space = WriteSpace(n);
    if (space == nullptr) {
        good_ = false;
        size_ = 0;
        position_ = 0;
        return false;
    }
    in.seekg(0);
    in.read(reinterpret_cast<char*>(space), n);
    if (in.gcount() != static_cast<std::streamsize>(n)) {
        // The file shrank while it was read: keep what arrived, and say so.
        size_ = static_cast<std::uint32_t>(in.gcount());
        position_ = 0;
        SetFailed();
        return false;
    }
    size_ = n;
    position_ = 0;
    return good_;
}

std::uint8_t VelMemoryStream::ReadUInt8() {
    const std::uint8_t* p = ReadSpan(1);
    return p == nullptr ? 0 : p[0];
}

std::uint16_t VelMemoryStream::ReadUInt16() {
    const std::uint8_t* p = ReadSpan(2);
    return p == nullptr ? 0 : static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

std::uint32_t VelMemoryStream::ReadUInt32() {
    const std::uint8_t* p = ReadSpan(4);
    if (p == nullptr) return 0;
    return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
}

void VelMemoryStream::WriteUInt16(std::uint16_t v) {
    const std::uint8_t b[2] = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)};
    Write(b, 2);
}

void VelMemoryStream::WriteUInt32(std::uint32_t v) {
    const std::uint8_t b[4] = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                               static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
    Write(b, 4);
}

// The first two bytes are read little-endian: top bit clear gives a value below 0x8000, top bits
// 10 give 14 bits followed by one more byte, top bits 110 give 13 bits followed by two more.
// Example: 0x12345 is stored as 23 81 45 and read back as (0x0123 << 8) + 0x45.
std::uint32_t VelMemoryStream::ReadCompactLength() {
    const std::uint8_t* p = ReadSpan(2);
    if (p == nullptr) return 0;
    const std::uint32_t v = p[0] | (std::uint32_t{p[1]} << 8);
    if ((v & 0x8000) == 0) return v;
    if ((v & 0xC000) == 0x8000) {
        const std::uint32_t high = (v & 0x3FFF) << 8;
        const std::uint8_t* next = ReadSpan(1);
        // A missing last byte leaves the stream failed and returns only the high part.
        return next == nullptr ? high : high + next[0];
    }
    if ((v & 0xE000) == 0xC000) {
        const std::uint32_t high = (v & 0x1FFF) << 16;
        const std::uint8_t* next = ReadSpan(2);
        return next == nullptr ? high : high + (next[0] | (std::uint32_t{next[1]} << 8));
    }
    SetFailed();
    return 0;
}

// Values above 0x1FFFFFFF have no form and fail the stream with nothing written.
void VelMemoryStream::WriteCompactLength(std::uint32_t value) {
    if (value < 0x8000) {
        WriteUInt16(static_cast<std::uint16_t>(value));
    } else if (value <= 0x3FFFFF) {
        WriteUInt16(static_cast<std::uint16_t>(0x8000 | (value >> 8)));
        WriteUInt8(static_cast<std::uint8_t>(value));
    } else if (value <= 0x1FFFFFFF) {
        WriteUInt16(static_cast<std::uint16_t>(0xC000 | (value >> 16)));
        WriteUInt16(static_cast<std::uint16_t>(value));
    } else {
        SetFailed();
    }
}

// On any failure the string is left as it was.
VelMemoryStream& VelMemoryStream::operator>>(std::string& text) {
    const std::uint32_t length = ReadCompactLength();
    if (!good_) return *this;
    if (length == 0) {
        text.clear();
        return *this;
    }
    const std::uint8_t* p = ReadSpan(length);
    if (p != nullptr) text.assign(reinterpret_cast<const char*>(p), length);
    return *this;
}
