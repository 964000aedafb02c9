/*
 * Holds the fixed table of selectable languages and works out which language to use from an
 * in-memory choice, the stored setting, the thread's language and the environment. Lookups scan
 * the table linearly and return copies. LoadStoredLanguage prefers the id in g_unstoredLanguage
 * over the setting, and GetEffectiveLanguage and EnsureLanguageChosen build on it.
 */
#include "foundation/text/LanguageTable.h"

#include "foundation/text/LocalizedStrings.h"
#include "foundation/config/RegistrySettings.h"
#include "platform/Environment.h"

#include <atomic>
#include <cstdlib>
#include <string_view>

namespace Vel {
namespace {

// 0 means no unstored choice. The value is atomic, so KeepUnstoredLanguage and readers on other
// threads need no lock.
std::atomic<std::int32_t> g_unstoredLanguage{0};

}  // namespace

const std::vector<LanguageInfo>& GetLanguageTable() {
    static const std::vector<LanguageInfo> table = {
        {1, "English", "English", "EN", "ENG", "en-US", 1033},
        {2, "French", "Français", "FR", "FRA", "fr-FR", 1036},
        {3, "German", "Deutsch", "DE", "DEU", "de-DE", 1031},
        {4, "Spanish", "Español", "ES", "SPA", "es-ES", 1034},
        {7, "Portuguese", "Portugês", "PT", "POR", "pt-BR", 1046},
        {8, "Swedish", "Svenska", "SV", "SWE", "sv-SE", 1053},
    };
    return table;
}

LanguageInfo FindLanguageById(std::int32_t id) {
    for (const auto& row : GetLanguageTable())
        if (row.id == id) return row;
    return {};
}

LanguageInfo FindLanguageByLcid(std::uint32_t lcid) {
    for (const auto& row : GetLanguageTable())
        if ((row.lcid & 0xFFFF) == (lcid & 0xFFFF)) return row;
    return {};
}

// The rows with ids 7 and 8 lie outside 1 to 4, so a stored Portuguese or Swedish choice is passed
// over by GetEffectiveLanguage.
bool HasUiResources(const LanguageInfo& language) noexcept { return language.id > 0 && language.id <= 4; }

void KeepUnstoredLanguage(std::int32_t id) noexcept { g_unstoredLanguage = id; }

LanguageInfo LoadStoredLanguage() {
    if (const std::int32_t unstored = g_unstoredLanguage; unstored != 0) return FindLanguageById(unstored);
    const auto& key = Settings::Language;
    return FindLanguageById(ReadSettingInt(key.section, key.name, key.defaultValue, key.scope));
}

LanguageInfo GetEffectiveLanguage() {
    LanguageInfo stored = LoadStoredLanguage();
    if (HasUiResources(stored)) return stored;
    LanguageInfo thread = FindLanguageByLcid(GetThreadLocale());
    if (HasUiResources(thread)) return thread;
    return FindLanguageById(1);
}

std::uint32_t GetSystemLanguageLcid() {
    constexpr std::uint32_t kUsEnglish = 1033;
    std::string locale;
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        locale = Platform::NonEmptyEnvironmentValue(name);
        if (!locale.empty()) break;
    }
    // language[_territory][.codeset][@modifier]
    const std::string_view code = std::string_view(locale).substr(0, locale.find_first_of("_.@"));
    if (code.size() != 2) return kUsEnglish;  // also "C" and "POSIX"
    std::string upper;
    for (char c : code) {
        // Only lowercase letters pass, so "EN" or "e1" fall back to US English.
        if (c >= 'a' && c <= 'z')
            upper += static_cast<char>(c - 'a' + 'A');
        else
            return kUsEnglish;
    }
    for (const auto& row : GetLanguageTable())
        if (row.twoLetterCode == upper) return row.lcid;
    return kUsEnglish;
}

bool EnsureLanguageChosen(const std::function<bool()>& runLanguageDialog) {
    if (!HasUiResources(LoadStoredLanguage())) {
        // The thread's language is set before the dialog so that the dialog opens in the system's
        // language. ApplyThreadUiLanguage afterwards replaces it with the choice the dialog
        // stored.
        SetThreadLocale(GetSystemLanguageLcid());
        if (!runLanguageDialog || !runLanguageDialog()) return false;
    }
    ApplyThreadUiLanguage();
    return true;
}

}  // namespace Vel
