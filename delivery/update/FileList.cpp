#include "delivery/update/FileList.h"

#include <boost/property_tree/ptree.hpp>
#include <charconv>
#include <filesystem>
#include <limits>

#include "foundation/files/BoundedXml.h"
#include "foundation/core/Exception.h"
#include "foundation/text/LocalizedStrings.h"

namespace pt = boost::property_tree;

namespace {

[[noreturn]] void Invalid() { throw Vel::Exception(); }

template <class T>
bool ParseWhole(std::string_view text, T& out, int base) {
    if (text.empty()) return false;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), out, base);
    return r.ec == std::errc() && r.ptr == text.data() + text.size();
}

const std::string& Attribute(const pt::ptree& attributes, const char* name) {
    const auto it = attributes.find(name);
    if (it == attributes.not_found()) Invalid();
    return it->second.data();
}

// "300,000".
std::string WithThousands(std::size_t n) {
    const std::string digits = std::to_string(n);
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

// The nodes of the largest manifest read: six per entry, the root's element and its three
// attributes, and a comment around it. Less than one entry's six to spare, so one entry more
// is always refused.
constexpr std::size_t kMaxFileListNodes = 6 * kMaxFileListEntries + 5;

std::uint64_t SaturatingAdd(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

FileListEntry ReadFileListEntry(const std::string& name, const pt::ptree& element) {
    if (name != "file") Invalid();
    const auto attrs = element.get_child_optional("<xmlattr>");
    if (!attrs) Invalid();
    FileListEntry e;
    e.path = Attribute(*attrs, "path");
    if (!IsSafeRelativePath(e.path)) Invalid();
    if (!e.sha1.FromHex(Attribute(*attrs, "sha1"))) Invalid();
    if (!e.sha1_zip.FromHex(Attribute(*attrs, "sha1_zip"))) Invalid();
    if (!ParseWhole(Attribute(*attrs, "size"), e.size, 10)) Invalid();
    if (!ParseWhole(Attribute(*attrs, "size_zip"), e.size_zip, 10)) Invalid();
    return e;
}

}  // namespace

bool IsSafeRelativePath(std::string_view path) {
    if (path.empty() || path.front() == '/' || path.front() == '\\') return false;
    std::size_t start = 0;
    for (;;) {
        const std::size_t sep = path.find_first_of("/\\", start);
        const std::string_view element = path.substr(start, sep == std::string_view::npos ? sep : sep - start);
        if (element.empty() || element == "." || element == "..") return false;
        if (element.find('\0') != std::string_view::npos) return false;
        if (sep == std::string_view::npos) return true;
        start = sep + 1;
    }
}

std::string FileListTooLargeText() {
    // "The update list has more than %s entries, the most the launcher reads."
    return Vel::FormatLocalizedString(1335, {WithThousands(kMaxFileListEntries)});
}

std::string FileListTooLongText() {
    // "The update list is larger than %s MiB, the most the launcher reads."
    return Vel::FormatLocalizedString(1336, {std::to_string(kMaxFileListBytes >> 20)});
}

FileList ReadFileList(const std::string& text) {
    Vel::XmlLimits limits;
    limits.nodes = kMaxFileListNodes;
    if (Vel::MeasureXml(text, limits).nodes > limits.nodes) throw Vel::Exception(FileListTooLargeText());
    pt::ptree tree;
    try {
        Vel::ReadBoundedXml(text, tree, 0, limits);
    } catch (const pt::ptree_error&) {
        Invalid();
    }
    // Comments around the root element are not part of the manifest; anything else is.
    const pt::ptree* root = nullptr;
    for (const auto& [name, node] : tree) {
        if (name == "<xmlcomment>") continue;
        if (name != "files" || root) Invalid();
        root = &node;
    }
    if (!root) Invalid();
    const auto attrs = root->get_child_optional("<xmlattr>");
    if (!attrs) Invalid();
    FileList list;
    list.version = VersionNumber(Attribute(*attrs, "version"));  // 0.0.0.0 when it does not parse
    // The version is judged by its packed value, which drops the high bits of the first two
    // parts: 65536.0.0.0 packs to zero like 0.0.0.0.
    if (list.version.ToUInt64() == 0) Invalid();
    if (!ParseWhole(Attribute(*attrs, "client_crc"), list.client_crc, 16)) Invalid();
    if (!ParseWhole(Attribute(*attrs, "client_crc64"), list.client_crc64, 16)) Invalid();
    for (const auto& [name, child] : *root) {
        if (name == "<xmlattr>") continue;
        list.files.push_back(ReadFileListEntry(name, child));
    }
    return list;
}

std::uint64_t GetTotalZipSize(const FileList& list) {
    std::uint64_t total = 0;
    for (const auto& e : list.files) total = SaturatingAdd(total, e.size_zip);
    return total;
}

std::uint64_t GetSelectedSize(const FileList& list) {
    std::uint64_t total = 0;
    for (const auto& e : list.files)
        if (e.isNew) total = SaturatingAdd(total, e.size);
    return total;
}

std::string GetCachedZipPath(const FileListEntry& entry) {
    std::string p = entry.path;
    for (char& c : p)
        if (c == '\\') c = '/';
    const std::filesystem::path path(p);
    std::string out = "client_files/";
    const std::string parent = path.parent_path().string();
    if (!parent.empty()) out += parent + "/";
    out += path.stem().string() + "_" + entry.sha1.ToHex() + ".zip";
    return out;
}

std::string GetDisplayName(const FileListEntry& entry) {
    if (entry.path.size() < 40) return entry.path;
    const auto sep = entry.path.find_last_of("/\\");
    return sep == std::string::npos ? entry.path : entry.path.substr(sep + 1);
}
