/*
 * Reads and writes typed settings through a fresh VelRegistryHandler per call, at the key
 * GetSettingsRegistryPath builds. Readers fall back from the chosen hive to the machine's
 * (UserThenMachine only), then to the caller's default. A failed write tells the process-wide
 * failure handler, then throws. LocalMachine alone selects the machine hive; the other two scopes
 * open the user's.
 */
#include "foundation/config/RegistrySettings.h"

#include "foundation/core/Exception.h"
#include "foundation/config/SiteName.h"
#include "foundation/config/VelRegistryHandler.h"
#include "platform/LastError.h"
#include "platform/SettingsHive.h"

#include <mutex>

namespace Vel {
namespace {

bool IsMachine(SettingScope scope) noexcept { return scope == SettingScope::LocalMachine; }

std::mutex g_failureHandlerMutex;
SettingsWriteFailureHandler g_failureHandler;

// Tells the installed handler, then throws: the write of a setting of that scope failed.
[[noreturn]] void WriteFailed(SettingScope scope) {
    // Read first, before the lock and the handler can change the system's last error.
    const unsigned error = Platform::GetLastError();
    SettingsWriteFailureHandler handler;
    {
        std::lock_guard lock(g_failureHandlerMutex);
        // Copied under the lock and called outside it, so a handler may itself call
        // SetSettingsWriteFailureHandler.
        handler = g_failureHandler;
    }
    if (handler) {
        const auto file =
            IsMachine(scope) ? Platform::SettingsHive::MachineHivePath() : Platform::SettingsHive::UserHivePath();
        handler(file.string(), error);
    }
    // Throws whether or not a handler is installed.
    throw Exception();
}

}  // namespace

std::string GetSettingsRegistryPath(const std::string& section) {
    const std::string site = GetSiteName();
    std::string path = "SOFTWARE\\Corvane\\";
    // Site "Beta" and section "Sound" give the fixed prefix, then "Beta\Sound"; an empty site uses
    // the fixed default name instead.
    path += site.empty() ? std::string("Solvenda Frontier") : site;
    if (!section.empty()) {
        path += '\\';
        path += section;
    }
    return path;
}

int ReadSettingInt(const std::string& section, const std::string& name, int defaultValue, SettingScope scope) {
    const std::string path = GetSettingsRegistryPath(section);
    std::uint32_t value = 0;
    // The stored 32-bit value is reinterpreted as signed, so 4294967295 reads as -1.
    if (VelRegistryHandler(IsMachine(scope), path).GetDWORD(name, value)) return static_cast<int>(value);
    // Only UserThenMachine tries the machine hive after the user's hive misses.
    if (scope == SettingScope::UserThenMachine && VelRegistryHandler(true, path).GetDWORD(name, value))
        return static_cast<int>(value);
    return defaultValue;
}

bool ReadSettingBool(const std::string& section, const std::string& name, bool defaultValue, SettingScope scope) {
    // True only above 0: a stored 1 reads true, while 0 or -1 read false.
    return ReadSettingInt(section, name, defaultValue ? 1 : 0, scope) > 0;
}

std::string ReadRegistrySettingString(const std::string& section, const std::string& name,
                                      const std::string& defaultValue, SettingScope scope) {
    const std::string path = GetSettingsRegistryPath(section);
    std::string value;
    if (VelRegistryHandler(IsMachine(scope), path).GetString(name, value)) return value;
    if (scope == SettingScope::UserThenMachine && VelRegistryHandler(true, path).GetString(name, value)) return value;
    return defaultValue;
}

void WriteSettingInt(const std::string& section, const std::string& name, int value, SettingScope scope) {
    VelRegistryHandler handler(IsMachine(scope), GetSettingsRegistryPath(section));
    // A negative value wraps: -1 is stored as 4294967295 and reads back as -1.
    if (!handler.SetDWORD(name, static_cast<std::uint32_t>(value))) WriteFailed(scope);
}

void WriteSettingBool(const std::string& section, const std::string& name, bool value, SettingScope scope) {
    WriteSettingInt(section, name, value ? 1 : 0, scope);
}

void WriteRegistrySettingString(const std::string& section, const std::string& name, const std::string& text,
                                SettingScope scope) {
    VelRegistryHandler handler(IsMachine(scope), GetSettingsRegistryPath(section));
    if (!handler.SetString(name, text)) WriteFailed(scope);
}

void SetSettingsWriteFailureHandler(SettingsWriteFailureHandler handler) {
    std::lock_guard lock(g_failureHandlerMutex);
    g_failureHandler = std::move(handler);
}

// The value name is ignored; only whether the section's key exists counts.
bool RegistrySettingsKeyExists(const std::string& section, const std::string& /*name*/, SettingScope scope) {
    return VelRegistryHandler(IsMachine(scope), GetSettingsRegistryPath(section)).KeyExists();
}

std::vector<std::string> GetSettingValueNames(const std::string& section, SettingScope scope) {
    return VelRegistryHandler(IsMachine(scope), GetSettingsRegistryPath(section)).GetValueNames();
}

}  // namespace Vel
