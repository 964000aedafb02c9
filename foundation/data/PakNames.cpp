/*
 * Names and finds numbered archive files for a group of content paths inside one folder. The group
 * is a path's first two directory levels, and its archives are named from the group with "/"
 * turned to "_" and a number of at least two digits, from 1 up to kPakMaxNumber. FindPakWithRoom
 * walks the plain-file archives in number order for one with space and entry count left, and
 * otherwise takes the first unused name.
 */
#include "foundation/data/PakNames.h"

#include <sys/stat.h>

#include <cstdio>

#include "foundation/core/Exception.h"
#include "foundation/files/Paths.h"
#include "foundation/data/ZipEndRecord.h"

// "a/b/c.png" gives "a/b/"; a path with fewer than two slashes gives the empty group.
std::string PakGroupOf(std::string_view contentPath) {
    const auto first = contentPath.find('/');
    if (first == std::string_view::npos) return {};
    const auto second = contentPath.find('/', first + 1);
    if (second == std::string_view::npos) return {};
    return std::string(contentPath.substr(0, second + 1));
}

// "a/b/" and 3 give "a_b_03.pak"; numbers of three or more digits are written in full.
std::string MakePakFileName(std::string_view group, int number) {
    std::string name(group);
    for (auto& c : name)
        if (c == '/') c = '_';
    char digits[16];
    std::snprintf(digits, sizeof digits, "%02d", number);
    return name + digits + ".pak";
}

namespace {

// An archive of ours is a plain file; a link under its name (planted by another player of a
// shared folder) is never read or written through.
bool IsPlainFile(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::vector<std::string> FindPakFiles(const std::string& contentFolder, std::string_view group) {
    std::vector<std::string> names;
    // Every number is checked, so gaps in the numbering do not stop the search.
    for (int n = 1; n <= kPakMaxNumber; ++n) {
        std::string name = MakePakFileName(group, n);
        if (IsPlainFile(contentFolder + name)) names.push_back(std::move(name));
    }
    return names;
}

std::string GetFreePakFileName(const std::string& contentFolder, std::string_view group) {
    for (int n = 1; n <= kPakMaxNumber; ++n) {
        std::string name = MakePakFileName(group, n);
        if (!FileExists(contentFolder + name)) return name;  // a link, even dangling, is taken
    }
    // Thrown when every number up to kPakMaxNumber is taken.
    throw Vel::Exception();
}

std::vector<std::string> ListPakPaths(const std::string& contentFolder, std::string_view group) {
    auto names = FindPakFiles(contentFolder, group);
    for (auto& n : names) n = contentFolder + n;
    return names;
}

std::string GetFreePakPath(const std::string& contentFolder, std::string_view group) {
    return contentFolder + GetFreePakFileName(contentFolder, group);
}

std::string FindPakWithRoom(const std::string& contentFolder, std::string_view contentPath, std::uint32_t entrySize,
                            const PakEntryCounter& entryCount) {
    const std::string group = PakGroupOf(contentPath);
    for (const auto& path : ListPakPaths(contentFolder, group)) {
        // An archive is skipped when adding the entry would reach or pass the size limit.
        if (FileSize(path) + entrySize >= kPakSizeLimit) continue;
        std::uint32_t count = 0;
        if (entryCount)
            count = entryCount(path);
        else if (!ReadZipEntryCount(path, count))
            count = 0;
        if (count < kZipMaxEntries) return path;
    }
    return GetFreePakPath(contentFolder, group);
}
