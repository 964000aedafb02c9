#pragma once
// ZipExtractor: unpacks an update package (a zip file) into a folder.
//
// Contract:
// - The package is untrusted. Before anything is written, every entry is checked: a name that
//   is empty, absolute, or has an empty, "." or ".." element ("/" and "\" both separate), an
//   entry recorded as a symbolic link (or any other non-regular file), an encrypted entry, an
//   entry compressed with a method this reader cannot inflate (named by its number and name),
//   a file named twice or named as a folder too, and more than kMaxEntries entries make the
//   whole package bad. A leading "./" (repeated or not) is dropped from a name, as every reader
//   does; "./" alone is the folder itself. Nothing is ever written outside the folder.
// - The layout is checked as a standard reader sees it, not by the zip library's own header
//   comparison (which refuses data descriptors as zip writes them to a pipe or with -fd): the
//   central directory must end where the end record (or its 64-bit form, right before its
//   locator) begins; every entry's name is free of NUL; its local header must be where the
//   directory says, carry the same name, method and encryption flags, and the same CRC and
//   sizes (zero where the header announces a data descriptor); such a descriptor must follow
//   the data and give the directory's values; and the entries' data must lie before the
//   directory without overlapping. So each entry the directory lists has the same name, method,
//   sizes and bytes for a reader that follows the directory and for one that walks the local
//   headers. Not looked at: bytes before the first entry and between entries (a reader walking
//   the headers could find an entry there that the directory does not list; it is not unpacked
//   here), the comments, and fields that do not choose the bytes (times, versions, attributes).
// - Directory entries (a name ending in a separator) become folders; the parent folders of
//   nested entries are created. Below the folder, every folder on the way to an entry is opened
//   one element at a time from the folder's descriptor, and files are created, without
//   following a symbolic link: a link already there (at an entry or at a folder on its way)
//   fails the extraction as a failure of the file system, and nothing outside changes. A file
//   keeps the execute bits its entry records (entries made on a Unix system); other mode bits
//   are the defaults. Whether an entry records a Unix mode at all is reported, so the caller
//   can choose the mode of one that records none.
// - The inflated bytes of all entries together are capped at the byte limit given to
//   ExtractAll, checked as they inflate: a package that would exceed it is refused midway.
// - The files' bytes are written through Vel::Platform::FileDurability (tests fill the disk).
// - A package that cannot be opened, read, checked (CRC) or that breaks the rules above throws
//   Vel::Exception whose text says why (without the package's path: the caller names it). A
//   failure of the file system (creating a folder or file, writing) throws Vel::FileException
//   naming the path, with the system error saved, so callers can tell the two apart.
// - One object is used by one thread (checked in debug builds, SequenceChecker.h); the reader
//   is closed when it is destroyed.

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "foundation/data/Sha1.h"
#include "foundation/threads/SequenceChecker.h"

struct zip;

namespace Vel {

class ZipExtractor {
public:
    static constexpr std::uint64_t kMaxEntries = 10000;

    // One entry as it was unpacked.
    struct Extracted {
        std::string name;      // as the package stores it
        std::string relative;  // below the folder, "/"-separated, without a trailing separator
        bool directory = false;
        bool modeRecorded = false;  // the entry carries Unix mode bits
        std::uint64_t size = 0;     // the bytes written
        Sha1Digest sha1;            // of the bytes written
    };

    explicit ZipExtractor(const std::string& zipPath);
    ~ZipExtractor();
    ZipExtractor(const ZipExtractor&) = delete;
    ZipExtractor& operator=(const ZipExtractor&) = delete;

    // The entries in the package's order.
    std::vector<Extracted> ExtractAll(const std::string& folder,
                                      std::uint64_t byteLimit = std::numeric_limits<std::uint64_t>::max());

private:
    zip* archive_ = nullptr;
    std::string path_;
    VEL_SEQUENCE_CHECKER(userSequence_);
};

}  // namespace Vel
