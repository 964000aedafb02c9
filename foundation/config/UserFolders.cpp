/*
 * Computes the launcher's folder texts, caches them behind one mutex, and publishes them as the
 * shared folder, the dynamic content folder and the resource root. InitUserFolders stores the
 * program data, parent and private folder texts first, then may create the private folder and the
 * two folders below the public one, in that order, then may publish.
 * ReloadPublicUsersDataParentFolder replaces only the parent text and publishes again. The public
 * folder and the two Make paths are recomputed at each call, while the cached dynamic content
 * folder changes only through SetDynamicContentFolder.
 */
#include "foundation/config/UserFolders.h"

#include <cstdio>
#include <mutex>

#include "foundation/core/AppEnvironment.h"
#include "foundation/files/FileSearch.h"
#include "foundation/files/Paths.h"
#include "foundation/files/SharedFolder.h"
#include "foundation/config/RegistrySettings.h"
#include "foundation/config/SettingKey.h"
#include "foundation/config/SiteName.h"
#include "foundation/core/SystemErrorText.h"
#include "platform/LastError.h"

namespace Vel {
namespace {

std::mutex g_mutex;
std::string g_programDataFolder;
std::string g_parentFolder;
std::string g_privateFolder;
std::string g_dynamicContentFolder;

// The value starts at false and is returned as Get leaves it; the result of Get itself is not
// checked.
bool ReadBoolParameter(const std::string& key) {
    bool value = false;
    GetParameterStore().Get(key, ParameterType::Bool, value);
    return value;
}

// The setting's text made into a folder path with its letter case kept: white space trimmed,
// "\" read as "/", runs of "/" collapsed.
std::string CleanFolderText(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n\v\f");
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n\v\f");
    std::string out;
    for (char c : text.substr(first, last - first + 1)) {
        if (c == '\\') c = '/';
        // The check runs against the output built so far, so a mixed run such as "\/" collapses
        // too, and so does a leading "//".
        if (c == '/' && !out.empty() && out.back() == '/') continue;
        out += c;
    }
    return out;
}

std::string ReadParentFolderSetting() { return CleanFolderText(Settings::PublicUsersDataParentFolder.Read()); }

void ReportUncreated(const std::string& folder, unsigned error) {
    const std::string reason = SystemErrorText(error);
    std::fprintf(stderr, "Trailstarter: cannot create the folder \"%s\": %s\n", folder.c_str(), reason.c_str());
}

// Creates the folder; false (and a line on stderr) when it cannot.
bool CreateFolder(const std::string& folder) {
    // The error code is read as the argument, before ReportUncreated runs.
    if (EnsureParentDirectory(folder)) return true;
    ReportUncreated(folder, Platform::GetLastError());
    return false;
}

// Creates a folder below the public users data folder, which players of a group may share:
// none of its folders is reached through a link one of them planted.
bool CreateSharedFolder(const std::string& name) {
    const std::string shared = GetPublicUsersDataFolder();
    // The folder is made through FileFolder::Below from the shared folder rather than as a plain
    // path. On failure, the reported path is the two texts joined.
    const FileFolder made = FileFolder::Below(shared, name, true);
    if (made.IsOpen()) return true;
    ReportUncreated(shared + name, static_cast<unsigned>(made.Error()));
    return false;
}

}  // namespace

std::string GetPublicUsersDataFolder() {
    // The parameter is read on every call. Locally the result is "out/public_users_data/";
    // otherwise it is the cached parent joined with the folder name.
    if (ReadBoolParameter("client.store_public_user_files_locally"))
        return GetOutputFolder() + kPublicUsersDataFolderName;
    return JoinPath(GetPublicUsersDataParentFolder(), kPublicUsersDataFolderName);
}

std::string GetPublicUsersDataParentFolder() {
    // Each getter copies its text under the lock, so the caller owns the result.
    std::lock_guard lock(g_mutex);
    return g_parentFolder;
}

std::string GetPrivateUserDataFolder() {
    std::lock_guard lock(g_mutex);
    return g_privateFolder;
}

std::string GetProgramDataFolder() {
    std::lock_guard lock(g_mutex);
    return g_programDataFolder;
}

std::string MakeDynamicContentFolderPath() { return GetPublicUsersDataFolder() + kDynamicContentFolderName; }

std::string MakeParticipantContentFolderPath() { return GetPublicUsersDataFolder() + kParticipantContentFolderName; }

std::string GetDynamicContentFolder() {
    std::lock_guard lock(g_mutex);
    return g_dynamicContentFolder;
}

void SetDynamicContentFolder(const std::string& folder) {
    std::lock_guard lock(g_mutex);
    g_dynamicContentFolder = folder;
}

// The values are derived at this moment; the cached dynamic content folder and the resource root
// then stay fixed until the next publication, whatever the parameter does meanwhile.
void SetContentAndResourceRoots() {
    SetSharedFolder(GetPublicUsersDataFolder());
    SetDynamicContentFolder(MakeDynamicContentFolderPath());
    SetResourceRoot(GetPublicUsersDataFolder());
}

void ReloadPublicUsersDataParentFolder() {
    // The setting is read outside the lock, and the lock is released before publishing. Publishing
    // calls GetPublicUsersDataParentFolder, which takes the same non-recursive mutex.
    const std::string parent = ReadParentFolderSetting();
    {
        std::lock_guard lock(g_mutex);
        g_parentFolder = parent;
    }
    SetContentAndResourceRoots();
}

void InitUserFolders(unsigned flags) {
    // Program data is "out/program_data/" when that directory exists; otherwise it is the relative
    // "program_data/".
    std::string programData = GetOutputFolder() + kProgramDataFolderName;
    if (!IsDirectory(programData)) programData = kProgramDataFolderName;

    const std::string parent = ReadParentFolderSetting();

    std::string privateFolder;
    if (ReadBoolParameter("client.store_private_user_files_locally")) {
        privateFolder = GetOutputFolder() + kPrivateUserDataFolderName;
    } else {
        privateFolder = SiteFolder(GetDocumentsFolder() + kProductFolderName);
    }

    {
        // The three texts are assigned together under one lock, after every value has been
        // computed outside it.
        std::lock_guard lock(g_mutex);
        g_programDataFolder = programData;
        g_parentFolder = parent;
        g_privateFolder = privateFolder;
    }

    // Creation comes after the texts are stored, because CreateSharedFolder reaches the parent
    // folder through GetPublicUsersDataFolder.
    if (flags & kUserFoldersCreate) {
        // Each only when the one before could be created.
        if (CreateFolder(privateFolder) && CreateSharedFolder(kDynamicContentFolderName))
            CreateSharedFolder(kParticipantContentFolderName);
    }
    if (flags & kUserFoldersPublish) SetContentAndResourceRoots();
}

// The search uses the path computed now, not the cached dynamic content folder, so it follows the
// current parameter and parent.
std::vector<std::string> ListPakFiles() { return FileSearch(MakeDynamicContentFolderPath(), "*.pak").GetPaths(false); }

}  // namespace Vel
