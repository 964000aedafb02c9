#pragma once
// The update manifest "client_files.xml": every file of the installed client with its size
// and SHA-1, and the size and SHA-1 of the zip package that carries it.
//
// Contract:
// - ReadFileList accepts only a whole, valid manifest and throws Vel::Exception with an
//   empty text otherwise; nothing of a rejected manifest remains. Comments, processing
//   instructions and a document type around the root element "files" are ignored; every
//   child node of "files" is an entry, so a comment there fails the manifest. Elements nested
//   deeper than kMaxXmlDepth (BoundedXml.h) fail it before it is parsed. A version that does
//   not parse or packs to zero (VersionNumber::ToUInt64: 0.0.0.0, 65536.0.0.0) fails it.
// - Size bounds (the manifest comes from a server): the update run fetches at most
//   kMaxFileListBytes of it, and ReadFileList refuses, before it parses, a manifest of more
//   than kMaxFileListEntries entries (counted as XML nodes: six per entry, its element and its
//   five attributes, plus the root's four and one comment). That refusal throws
//   Vel::Exception with FileListTooLargeText(), the one failure with a text.
// - Memory: the manifest is read start tag by start tag (StreamBoundedXml), by the rules of the
//   property-tree reader, which decide what it accepts; no tree is built. Beside the text, which
//   the caller holds, the reading holds the entries alone: the list's vector, reserved once for
//   the most entries the node count allows (96 bytes an entry on x86-64), and each path longer
//   than 15 bytes in a heap block of at most its length + 24 bytes; so at most
//   120 bytes an entry + the paths' bytes, which are fewer than the text's. At the limits
//   (300,000 entries, 96 MiB of text) that is under 137 MB beside the text (91 MB measured for
//   300,000 paths of 185 bytes in 99.9 MB); a list in make-site's form (paths of 21 bytes, 169
//   bytes of text an entry) takes 145 bytes an entry, 43 MB for 300,000 entries
//   (bench/FileListBench.cpp).
// - Every entry's path is relative and confined to the client folder: a path that is
//   empty, absolute, or has an empty, "." or ".." element invalidates the manifest. Sizes
//   are unsigned decimal numbers (no sign), hashes exactly 40 hexadecimal digits.
// - The size totals saturate at the largest 64-bit value instead of wrapping.
// - Plain values; no shared state; thread-safe as values are.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/data/Sha1.h"
#include "foundation/core/VersionNumber.h"

struct FileListEntry {
    std::string path;  // relative to the client folder, as the manifest writes it
    bool isNew = false;
    std::uint64_t size = 0;
    std::uint64_t size_zip = 0;
    Sha1Digest sha1;
    Sha1Digest sha1_zip;
};

struct FileList {
    VersionNumber version;  // never 0.0.0.0
    std::uint32_t client_crc = 0;
    std::uint32_t client_crc64 = 0;
    std::vector<FileListEntry> files;
};

// Room for 200,000 entries with paths of up to about 200 bytes, and half as many again.
inline constexpr std::size_t kMaxFileListBytes = std::size_t{96} << 20;
inline constexpr std::size_t kMaxFileListEntries = 300000;
// In the calling thread's language; in English:
// "The update list has more than 300,000 entries, the most the launcher reads."
std::string FileListTooLargeText();
// "The update list is larger than 96 MiB, the most the launcher reads."
std::string FileListTooLongText();

FileList ReadFileList(const std::string& text);

std::uint64_t GetTotalZipSize(const FileList& list);
std::uint64_t GetSelectedSize(const FileList& list);
// "client_files/" + the entry's folder + its stem + "_" + the lower-case SHA-1 of the
// installed file + ".zip", joined with "/".
std::string GetCachedZipPath(const FileListEntry& entry);
// The path when it is shorter than 40 bytes, else its file name.
std::string GetDisplayName(const FileListEntry& entry);
// Whether a manifest path stays inside the client folder (see the contract).
bool IsSafeRelativePath(std::string_view path);
