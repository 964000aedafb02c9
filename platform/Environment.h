#pragma once
// The process environment as the launcher reads it: one look-up of a variable, the home folder,
// and the XDG base folders by the XDG base-directory rules. Every read of an XDG variable goes
// through here (scripts/check-include-layers.py fails on one anywhere else).
//
// Contract:
// - EnvironmentValue is the variable as set, an empty value included; nothing when it is unset.
//   SecureEnvironmentValue is the same but nothing in a set-user-ID or set-group-ID process
//   (secure_getenv), for variables that name files to trust.
// - An XDG variable counts only when its value is an absolute path: unset, empty and relative
//   values are ignored alike, and the folder is then the default below the home folder that the
//   caller passes ("" when that is empty too).
// - The home folder is $HOME when it is set and not empty; HomeOrUserDatabase() falls back to
//   the user database's entry for the real user id, then to "/".
// - Reads the environment at every call; nothing is cached. Like getenv, safe on any thread
//   while no thread changes the environment.

#include <optional>
#include <string>

namespace Vel::Platform {

std::optional<std::string> EnvironmentValue(const char* name);
std::optional<std::string> SecureEnvironmentValue(const char* name);

// The value of name, or "" when it is unset or empty.
std::string NonEmptyEnvironmentValue(const char* name);

// The XDG folders the launcher uses.
enum class XdgFolder {
    kConfigHome,  // $XDG_CONFIG_HOME, else <home>/.config
    kDataHome,    // $XDG_DATA_HOME, else <home>/.local/share
    kDocuments,   // $XDG_DOCUMENTS_DIR (xdg-user-dirs), no default: "" when it does not count
};

// The folder the XDG variable of `which` names when it counts; "" otherwise.
std::string XdgVariableFolder(XdgFolder which);
// The folder of `which`: the variable's when it counts, else its default below home (no slash
// added at the end); "" when neither.
std::string XdgFolderPath(XdgFolder which, const std::string& home);

// $HOME, or "" when it is unset or empty.
std::string HomeFromEnvironment();
// $HOME, else the user database's home folder of the real user, else "/".
std::string HomeOrUserDatabase();

}  // namespace Vel::Platform
