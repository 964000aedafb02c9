#pragma once
// Links as another player of a shared content folder plants them, the folder of files that they
// point at and that must survive, and the shared folder published for one test.
//
// Contract:
// - PlantForeignLink makes the link and, when the tests run as root, hands it to "nobody":
//   root's own links are part of the system's layout, another player's are not.
// - Snapshot lists every entry below a folder (files with their bytes, folders, links with
//   their targets), for a comparison before and after; entries are not followed.
// - ScopedSharedFolder publishes a shared folder and puts the one before back at its end.
// - For one test thread; header only.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include "foundation/files/SharedFolder.h"
#include "tests/support/TempDir.h"

namespace Vel::Test {

inline void PlantForeignLink(const std::filesystem::path& target, const std::filesystem::path& link) {
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0) << link;
    if (::geteuid() == 0) {
        ASSERT_EQ(::lchown(link.c_str(), 65534, 65534), 0) << link;
    }
}

// Moves the folder aside (to folder + ".real") and plants a link to target in its place.
inline void SwapForLink(const std::filesystem::path& folder, const std::filesystem::path& target) {
    std::filesystem::path real = folder;
    real += ".real";
    std::filesystem::rename(folder, real);
    PlantForeignLink(target, folder);
}

// Takes the link away again and puts the folder back.
inline void SwapBack(const std::filesystem::path& folder) {
    std::filesystem::path real = folder;
    real += ".real";
    std::filesystem::remove(folder);
    std::filesystem::rename(real, folder);
}

inline std::map<std::string, std::string> Snapshot(const std::filesystem::path& folder) {
    std::map<std::string, std::string> out;
    for (auto it = std::filesystem::recursive_directory_iterator(folder); it != std::filesystem::end(it); ++it) {
        const std::string name = std::filesystem::relative(it->path(), folder).string();
        if (it->is_symlink())
            out[name] = "link to " + std::filesystem::read_symlink(it->path()).string();
        else if (it->is_directory())
            out[name] = "folder";
        else
            out[name] = ReadFile(it->path());
    }
    return out;
}

class ScopedSharedFolder {
public:
    explicit ScopedSharedFolder(const std::string& folder) : previous_(GetSharedFolder()) { SetSharedFolder(folder); }
    ~ScopedSharedFolder() { SetSharedFolder(previous_); }
    ScopedSharedFolder(const ScopedSharedFolder&) = delete;
    ScopedSharedFolder& operator=(const ScopedSharedFolder&) = delete;

private:
    std::string previous_;
};

}  // namespace Vel::Test
