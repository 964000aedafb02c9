/*
 * Loads the embedded string tables once into a map keyed by language id and returns texts in the
 * calling thread's language, falling back to US English. The thread's language is a thread-local
 * lcid, filled lazily from the stored language. FillPlaceholders fills the "%s" places for the
 * formatted variant.
 */
#include "foundation/text/LocalizedStrings.h"

#include "foundation/text/EmbeddedStringTables.h"
#include "foundation/text/LanguageTable.h"
#include "foundation/text/StringTable.h"

#include <map>
#include <optional>

namespace Vel {
namespace {

constexpr std::uint32_t kUsEnglish = 1033;

const std::map<std::uint16_t, StringTable>& Tables() {
    static const std::map<std::uint16_t, StringTable> tables = [] {
        std::map<std::uint16_t, StringTable> result;
        // emplace keeps the first table for a language id, so a later embedded table with the same
        // id is ignored.
        for (std::size_t i = 0; i < kEmbeddedStringTableCount; ++i) {
            const auto& t = kEmbeddedStringTables[i];
            result.emplace(static_cast<std::uint16_t>(t.languageId), StringTable::Parse(std::string(t.text, t.size)));
        }
        return result;
    }();
    return tables;
}

thread_local std::optional<std::uint32_t> t_threadLocale;

}  // namespace

const StringTable* FindStringTable(std::uint32_t lcid) {
    const auto& tables = Tables();
    auto it = tables.find(static_cast<std::uint16_t>(lcid & 0xFFFF));
    return it == tables.end() ? nullptr : &it->second;
}

bool LoadStringForLanguage(unsigned id, std::uint32_t lcid, std::string& text) {
    // This check comes before the narrowing cast, so id 0x10005 is refused instead of being read
    // as 5.
    if (id > 0xFFFF) return false;
    const StringTable* table = FindStringTable(lcid);
    if (table == nullptr) return false;
    const std::string* entry = table->Find(static_cast<std::uint16_t>(id));
    if (entry == nullptr) return false;
    text = *entry;
    return true;
}

std::string LoadLocalizedString(unsigned id) {
    std::string text;
    if (LoadStringForLanguage(id, GetThreadLocale(), text)) return text;
    if (LoadStringForLanguage(id, kUsEnglish, text)) return text;
    return {};
}

std::string FillPlaceholders(std::string_view text, const std::vector<std::string>& values) {
    std::string out;
    out.reserve(text.size());
    std::size_t next = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t found = text.find("%s", pos);
        // Stops when the text has no more "%s" or the values run out, and the rest is copied
        // verbatim: "%s of %s" with {"3"} gives "3 of %s".
        if (found == std::string_view::npos || next == values.size()) break;
        out.append(text, pos, found - pos);
        out += values[next++];
        pos = found + 2;
    }
    out.append(text, pos, std::string_view::npos);
    return out;
}

std::string FormatLocalizedString(unsigned id, const std::vector<std::string>& values) {
    return FillPlaceholders(LoadLocalizedString(id), values);
}

std::uint32_t GetThreadLocale() {
    // The first call on each thread reads the settings. Later calls return the cached lcid, even
    // after the setting changes, until SetThreadLocale or ApplyThreadUiLanguage runs on that
    // thread.
    if (!t_threadLocale) t_threadLocale = LoadStoredLanguage().lcid;
    return *t_threadLocale;
}

void SetThreadLocale(std::uint32_t lcid) noexcept { t_threadLocale = lcid; }

void ApplyThreadUiLanguage() { SetThreadLocale(LoadStoredLanguage().lcid); }

}  // namespace Vel
