/*
 * Holds process-wide facts as file-scope state: executable name parts derived from the executable
 * path or a test override, a mutex-guarded resource root, and the client version held as an
 * immutable shared object swapped atomically. InitAppEnvironment creates the parameter store,
 * derives the names and loads the version. LoadClientVersionString may run again later, and
 * GetVersionString falls back to this program's own version while no valid version.txt line has
 * been read.
 */
#include "foundation/core/AppEnvironment.h"

#include <atomic>
#include <boost/algorithm/string/case_conv.hpp>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>

#include "foundation/core/Exception.h"
#include "platform/Process.h"

namespace Vel {
namespace {

struct ExeNames {
    std::string stem;
    std::string base;
    std::string suffix;
};

constexpr const char* kOwnVersion = "15,5,0,130973";
constexpr std::size_t kMaxVersionLine = 256;

ExeNames g_names;
std::string g_exePathOverride;
std::mutex g_resourceMutex;
std::string g_resourceRoot;
struct ClientVersion {
    std::string text = "0.0.0.0";
    bool known = false;
};
// Starts as an unknown version, so GetVersionString has a value before the first load.
std::atomic<std::shared_ptr<const ClientVersion>> g_clientVersion{std::make_shared<const ClientVersion>()};

// Executables carry no extension here: the whole file name is the stem, dots and all
// ("Trailstarter_beta.2" starts bin64/Solvenda_beta.2 and names its crash files so).
void DeriveNames(const std::string& executablePath) {
    g_names.stem = std::filesystem::path(executablePath).filename().string();
    SplitExeName(g_names.stem, g_names.base, g_names.suffix);
}

}  // namespace

ParameterStore& GetParameterStore() {
    static ParameterStore store;
    return store;
}

bool InitAppEnvironment() {
    // Called first so that the function-local static store is constructed during start-up.
    GetParameterStore();
    // A path set by SetExecutablePathForTesting before the start takes precedence.
    DeriveNames(g_exePathOverride.empty() ? Platform::ExecutablePath() : g_exePathOverride);
    LoadClientVersionString();
    return true;
}

void SetExecutablePathForTesting(const std::string& path) {
    g_exePathOverride = path;
    DeriveNames(path);
}

void SplitExeName(const std::string& stem, std::string& base, std::string& suffix) {
    // Splits at the first "_" only and keeps it in the suffix: "Solvenda_beta_2" gives "Solvenda"
    // and "_beta_2".
    const auto underscore = stem.find('_');
    if (underscore == std::string::npos) {
        base = stem;
        suffix.clear();
    } else {
        base = stem.substr(0, underscore);
        suffix = stem.substr(underscore);
    }
}

void InstallRoot(unsigned flags) {
    namespace fs = std::filesystem;
    fs::path start =
        (flags & kInstallRootFromCurrentDir) ? fs::current_path() : fs::path(Platform::ExecutablePath()).parent_path();
    fs::path trimmed = start;
    if (trimmed.filename().empty()) trimmed = trimmed.parent_path();  // a trailing "/"
    const std::string last = boost::algorithm::to_lower_copy(trimmed.filename().string());
    // Only a last folder named bin32 or bin64, in any letter case, moves up one level:
    // "/opt/game/BIN64/" becomes "/opt/game". Any other start is kept as it is.
    fs::path root = (last == "bin32" || last == "bin64") ? trimmed.parent_path() : start;
    fs::current_path(root);  // throws on failure
}

void SetResourceRoot(const std::string& path) {
    std::lock_guard lock(g_resourceMutex);
    g_resourceRoot = path;
}

std::string GetResourceRoot() {
    std::lock_guard lock(g_resourceMutex);
    return g_resourceRoot;
}

std::string GetExeBaseName() { return g_names.base; }
std::string GetExeNameSuffix() { return g_names.suffix; }
std::string GetExeStem() { return g_names.stem; }
std::string GetOutputFolder() { return "out/"; }

bool ReadClientVersion(VersionNumber& out) {
    std::ifstream in("version.txt", std::ios::binary);
    if (!in) return false;
    char buffer[kMaxVersionLine];
    // At most 256 bytes are read; gcount gives how many arrived.
    in.read(buffer, sizeof buffer);
    std::string line(buffer, static_cast<std::size_t>(in.gcount()));
    const auto lf = line.find('\n');
    // A full buffer with no line feed is rejected, while a shorter file without one is taken
    // whole.
    if (lf != std::string::npos)
        line.resize(lf);
    else if (line.size() == kMaxVersionLine)
        return false;                                           // no version line is that long
    if (!line.empty() && line.back() == '\r') line.pop_back();  // Windows line ends
    if (line.empty()) return false;
    VersionNumber version(line);
    // A line that VersionNumber parses as null is refused and leaves out untouched.
    if (version.IsNull()) return false;
    out = version;
    return true;
}

void LoadClientVersionString() {
    VersionNumber version;
    const bool known = ReadClientVersion(version);
    // A fresh immutable object replaces the pointer in one atomic store, so each reader sees
    // either the whole old text or the whole new one.
    g_clientVersion.store(std::make_shared<const ClientVersion>(
        ClientVersion{known ? version.ToString() : std::string("0.0.0.0"), known}));
}

std::string GetVersionString() {
    const auto current = g_clientVersion.load();
    return current->known ? current->text : GetTrailstarterVersion();
}

std::string ReloadVersionString() {
    LoadClientVersionString();
    return GetVersionString();
}

std::string GetTrailstarterVersion() {
    std::string version = kOwnVersion;
    // The constant is comma-separated: "15,5,0,130973" becomes "15.5.0.130973".
    for (auto& c : version)
        if (c == ',') c = '.';
    return version;
}

}  // namespace Vel
