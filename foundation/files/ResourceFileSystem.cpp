/*
 * Resolves resource paths and opens them through registered providers. A process-wide registry
 * holds mounts (a prefix and a mount object), providers tagged by kind, and an optional
 * name-translation hook. All of it sits under one shared mutex: the setters take it exclusively,
 * lookups share it. Each thread keeps its own stack of active paths, pushed and popped by callers.
 * The top of that stack gives the base for relative paths and, when restricted, limits which
 * mounts Open may reach. Open resolves the path, finds its mount through the text "$r/" plus the
 * resolved path, checks the restriction, then tries matching providers in registration order.
 */
#include "foundation/files/ResourceFileSystem.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "foundation/core/AppEnvironment.h"
#include "platform/AsciiText.h"

namespace Vel {
namespace {

// Built on first use inside GetRegistry, whatever the static initialisation order. Mounts and
// providers keep registration order, which FindMount (last match wins) and Open (first provider
// that opens wins) rely on.
struct Registry {
    std::shared_mutex mutex;
    std::vector<std::pair<std::string, std::shared_ptr<ResourceFileSystem::IMount>>> mounts;
    std::vector<std::pair<unsigned, std::shared_ptr<XMLParser::IFileProvider>>> providers;
    std::function<std::string(const std::string&)> hook;
};

Registry& GetRegistry() {
    static Registry registry;
    return registry;
}

// Per thread, so one thread's pushes never change how another resolves; an empty stack means no
// base and no restriction.
thread_local std::vector<ResourceFileSystem::ActivePath> t_activePaths;

// Compares only the first prefix.size() characters, ASCII lower-cased; e.g. "Data/x" begins with
// "data/", and an empty prefix matches any text.
bool StartsWithIgnoringCase(const std::string& text, const std::string& prefix) {
    if (prefix.size() > text.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (Platform::AsciiLower(text[i]) != Platform::AsciiLower(prefix[i])) return false;
    return true;
}

// Trimmed, "\" read as "/", runs of "/" collapsed; the letter case kept.
std::string CleanPath(const std::string& path) {
    // For example " a\b//c " becomes "a/b/c"; a text of only whitespace gives "".
    const auto first = path.find_first_not_of(" \t\r\n\v\f");
    if (first == std::string::npos) return {};
    const auto last = path.find_last_not_of(" \t\r\n\v\f");
    std::string out;
    for (char c : path.substr(first, last - first + 1)) {
        if (c == '\\') c = '/';
        if (c == '/' && !out.empty() && out.back() == '/') continue;
        out += c;
    }
    return out;
}

// The last mount whose prefix the text begins with; null when none.
std::pair<std::string, std::shared_ptr<ResourceFileSystem::IMount>> FindMount(const std::string& text) {
    // Scans from the newest mount back, so a later AddMount with the same or an overlapping prefix
    // shadows an earlier one. The pair is copied out, so the lock is released before the mount is
    // used.
    Registry& r = GetRegistry();
    std::shared_lock lock(r.mutex);
    for (auto it = r.mounts.rbegin(); it != r.mounts.rend(); ++it)
        if (StartsWithIgnoringCase(text, it->first)) return *it;
    return {};
}

const ResourceFileSystem::ActivePath* TopActivePath() {
    return t_activePaths.empty() ? nullptr : &t_activePaths.back();
}

}  // namespace

std::string ResolveResourcePath(const std::string& path) {
    std::string s = CleanPath(path);
    if (s.empty()) return {};
    // A text that starts with '!' after cleaning is returned exactly as passed, not cleaned.
    if (s[0] == '!') return path;
    if (s[0] == '/') s.erase(0, 1);

    // The root compares in the same form as s, without its leading "/" (the root is absolute
    // here, and s has just lost its own).
    std::string root = CleanPath(GetResourceRoot());
    if (!root.empty() && root[0] == '/') root.erase(0, 1);
    // A path under the resource root loses the root; e.g. root "/res/" and path "Res/a.xml" give
    // "a.xml".
    if (!root.empty() && StartsWithIgnoringCase(s, root)) return s.substr(root.size());

    // In a '$' form, "$l/x" gives the prefix of the mount holding the top active path, followed by
    // "x" (just "x" when there is no active path or mount). Any other letter after '$' is simply
    // cut, e.g. "$r/a" gives "a"; without the '/', only two characters are cut.
    if (!s.empty() && s[0] == '$') {
        std::string q;
        if (s.size() > 1 && s[1] == 'l') {
            if (const auto* top = TopActivePath()) q = FindMount(top->path).first;
        }
        const std::size_t cut = s.size() > 2 && s[2] == '/' ? 3 : std::min<std::size_t>(2, s.size());
        return q + s.substr(cut);
    }
    // Joined by plain concatenation, with no separator added: top "maps/" and "x.xml" give
    // "maps/x.xml".
    if (const auto* top = TopActivePath()) s = top->path + s;
    return s;
}

bool ResourceFileSystem::XMLParser_Impl::Open(const std::string& path, unsigned mode) {
    const std::string resolved = ResolveResourcePath(path);
    const auto pathMount = FindMount("$r/" + resolved).second;

    // Under a restricted active path, a target with no mount, or an active path with no mount, is
    // refused outright; otherwise the active mount decides through Accepts.
    if (const auto* top = TopActivePath(); top && top->restricted) {
        const auto activeMount = FindMount(top->path).second;
        if (!pathMount || !activeMount || !activeMount->Accepts(*pathMount)) return false;
    }

    Registry& r = GetRegistry();
    std::function<std::string(const std::string&)> hook;
    std::vector<std::pair<unsigned, std::shared_ptr<XMLParser::IFileProvider>>> providers;
    {
        std::shared_lock lock(r.mutex);
        hook = r.hook;
        providers = r.providers;
    }
    const std::string name = hook ? hook(resolved) : resolved;
    for (const auto& [kind, provider] : providers) {
        // With a mount, only providers of the mount's kind are tried; with none, every provider is
        // tried.
        if (pathMount && kind != pathMount->GetKind()) continue;
        if (provider->Open(name, mode)) return true;
    }
    return false;
}

void ResourceFileSystem::AddMount(std::string prefix, std::shared_ptr<IMount> mount) {
    Registry& r = GetRegistry();
    std::unique_lock lock(r.mutex);
    r.mounts.emplace_back(std::move(prefix), std::move(mount));
}

void ResourceFileSystem::AddProvider(unsigned kind, std::shared_ptr<XMLParser::IFileProvider> provider) {
    Registry& r = GetRegistry();
    std::unique_lock lock(r.mutex);
    r.providers.emplace_back(kind, std::move(provider));
}

void ResourceFileSystem::SetPathTranslation(std::function<std::string(const std::string&)> hook) {
    Registry& r = GetRegistry();
    std::unique_lock lock(r.mutex);
    r.hook = std::move(hook);
}

// Clears the registry only; each thread's active-path stack is left as it is.
void ResourceFileSystem::Reset() {
    Registry& r = GetRegistry();
    std::unique_lock lock(r.mutex);
    r.mounts.clear();
    r.providers.clear();
    r.hook = nullptr;
}

void ResourceFileSystem::PushActivePath(ActivePath entry) { t_activePaths.push_back(std::move(entry)); }

// Popping an empty stack does nothing.
void ResourceFileSystem::PopActivePath() {
    if (!t_activePaths.empty()) t_activePaths.pop_back();
}

}  // namespace Vel
