#include "delivery/update/FileList.h"

#include <charconv>
#include <filesystem>
#include <limits>

#include "foundation/files/BoundedXml.h"
#include "foundation/core/Exception.h"
#include "foundation/text/LocalizedStrings.h"

namespace {

[[noreturn]] void Invalid() { throw Vel::Exception(); }

template <class T>
bool ParseWhole(std::string_view text, T& out, int base) {
    if (text.empty()) return false;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), out, base);
    return r.ec == std::errc() && r.ptr == text.data() + text.size();
}

// The first attribute of that name, as the property tree's find gives it.
std::string_view Attribute(const Vel::XmlStartTag& tag, const char* name) {
    const std::string_view* value = tag.Find(name);
    if (!value) Invalid();
    return *value;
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

FileListEntry ReadFileListEntry(const Vel::XmlStartTag& element) {
    if (element.name != "file") Invalid();
    FileListEntry e;
    e.path = Attribute(element, "path");
    if (!IsSafeRelativePath(e.path)) Invalid();
    if (!e.sha1.FromHex(Attribute(element, "sha1"))) Invalid();
    if (!e.sha1_zip.FromHex(Attribute(element, "sha1_zip"))) Invalid();
    if (!ParseWhole(Attribute(element, "size"), e.size, 10)) Invalid();
    if (!ParseWhole(Attribute(element, "size_zip"), e.size_zip, 10)) Invalid();
    return e;
}

// Builds the list as the reader meets the manifest's start tags: the root element "files"
// (comments beside it are not part of the manifest), its children the entries (every one, a
// comment too, so a comment there fails), and whatever is below an entry not read.
class ManifestReader final : public Vel::XmlVisitor {
public:
    explicit ManifestReader(std::size_t mostEntries) { list_.files.reserve(mostEntries); }

    bool StartTag(const Vel::XmlStartTag& tag) override {
        if (tag.depth == 1) {
            if (root_ || tag.name != "files") Invalid();
            root_ = true;
            ReadRoot(tag);
        } else if (tag.depth == 2) {
            list_.files.push_back(ReadFileListEntry(tag));
        }
        return true;
    }
    bool Comment(std::size_t depth) override { return depth != 1; }

    // The list of a manifest that was read whole.
    FileList Take() {
        if (!root_) Invalid();
        list_.files.shrink_to_fit();
        return std::move(list_);
    }

private:
    void ReadRoot(const Vel::XmlStartTag& root) {
        list_.version = VersionNumber(Attribute(root, "version"));  // 0.0.0.0 when it does not parse
        // The version is judged by its packed value, which drops the high bits of the first two
        // parts: 65536.0.0.0 packs to zero like 0.0.0.0.
        if (list_.version.ToUInt64() == 0) Invalid();
        if (!ParseWhole(Attribute(root, "client_crc"), list_.client_crc, 16)) Invalid();
        if (!ParseWhole(Attribute(root, "client_crc64"), list_.client_crc64, 16)) Invalid();
    }

    FileList list_;
    bool root_ = false;
};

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
    const Vel::XmlShape shape = Vel::MeasureXml(text, limits);
    if (shape.nodes > limits.nodes) throw Vel::Exception(FileListTooLargeText());
    if (shape.depth > limits.depth) Invalid();
    // An entry is at least six nodes, its element and five attributes: room for every entry at
    // once, so that the list is never copied while it grows.
    ManifestReader reader(shape.nodes / 6);
    if (!Vel::StreamBoundedXml(text, reader, limits)) Invalid();
    return reader.Take();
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
