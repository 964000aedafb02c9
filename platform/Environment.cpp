/*
 * Reads variables with getenv or secure_getenv, an unset one becoming nothing, and derives the
 * home folder and the XDG base folders from them. XdgFolderPath asks XdgVariableFolder first,
 * which keeps a value only when it starts with '/', and otherwise joins the folder's default to
 * the home the caller passes.
 */
#include "platform/Environment.h"

#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

namespace Vel::Platform {

namespace {

std::optional<std::string> Taken(const char* value) {
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

const char* XdgVariableName(XdgFolder which) {
    switch (which) {
        case XdgFolder::kConfigHome: return "XDG_CONFIG_HOME";
        case XdgFolder::kDataHome: return "XDG_DATA_HOME";
        case XdgFolder::kDocuments: return "XDG_DOCUMENTS_DIR";
    }
    return "";
}

const char* XdgDefaultBelowHome(XdgFolder which) {
    switch (which) {
        case XdgFolder::kConfigHome: return ".config";
        case XdgFolder::kDataHome: return ".local/share";
        case XdgFolder::kDocuments: break;
    }
    // kDocuments has no default, so XdgFolderPath returns "" for it whenever its variable does not
    // count.
    return nullptr;
}

}  // namespace

std::optional<std::string> EnvironmentValue(const char* name) { return Taken(::getenv(name)); }

std::optional<std::string> SecureEnvironmentValue(const char* name) { return Taken(::secure_getenv(name)); }

std::string NonEmptyEnvironmentValue(const char* name) { return EnvironmentValue(name).value_or(std::string()); }

std::string XdgVariableFolder(XdgFolder which) {
    std::string value = NonEmptyEnvironmentValue(XdgVariableName(which));
    // The base-directory rules: a relative path is invalid and is ignored.
    if (value.empty() || value.front() != '/') return {};
    return value;
}

std::string XdgFolderPath(XdgFolder which, const std::string& home) {
    if (std::string folder = XdgVariableFolder(which); !folder.empty()) return folder;
    const char* below = XdgDefaultBelowHome(which);
    if (below == nullptr || home.empty()) return {};
    // home is not empty here, so back() is valid; "/home/a" and "/home/a/" both give
    // "/home/a/.config" for kConfigHome.
    std::string folder = home;
    if (folder.back() != '/') folder += '/';
    return folder + below;
}

std::string HomeFromEnvironment() { return NonEmptyEnvironmentValue("HOME"); }

std::string HomeOrUserDatabase() {
    if (std::string home = HomeFromEnvironment(); !home.empty()) return home;
    // The entry is looked up for the real user id, not the effective one.
    if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) return pw->pw_dir;
    return "/";
}

}  // namespace Vel::Platform
