#pragma once
// The update manifest read the way the launcher read it before it streamed the list: the whole
// document into a property tree (ReadBoundedXml, with ReadFileList's limits), then the tree
// walked. Tests and the manifest's fuzz target hold ReadFileList to it: both must accept the
// same manifests and give the same list.
//
// Contract: ReadFileListThroughTree gives the list, or nothing where the manifest is refused
// (the node bound included). Plain functions; any thread.

#include <boost/property_tree/ptree.hpp>
#include <charconv>
#include <optional>
#include <string>
#include <string_view>

#include "delivery/update/FileList.h"
#include "foundation/files/BoundedXml.h"

namespace TreeFileList {

namespace detail {

template <class T>
bool ParseWhole(std::string_view text, T& out, int base) {
    if (text.empty()) return false;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), out, base);
    return r.ec == std::errc() && r.ptr == text.data() + text.size();
}

inline const std::string* Attribute(const boost::property_tree::ptree& attributes, const char* name) {
    const auto it = attributes.find(name);
    return it == attributes.not_found() ? nullptr : &it->second.data();
}

inline std::optional<FileListEntry> Entry(const std::string& name, const boost::property_tree::ptree& element) {
    if (name != "file") return std::nullopt;
    const auto attributes = element.get_child_optional("<xmlattr>");
    if (!attributes) return std::nullopt;
    const std::string* path = Attribute(*attributes, "path");
    const std::string* sha1 = Attribute(*attributes, "sha1");
    const std::string* sha1Zip = Attribute(*attributes, "sha1_zip");
    const std::string* size = Attribute(*attributes, "size");
    const std::string* sizeZip = Attribute(*attributes, "size_zip");
    if (!path || !sha1 || !sha1Zip || !size || !sizeZip) return std::nullopt;
    FileListEntry e;
    e.path = *path;
    if (!IsSafeRelativePath(e.path) || !e.sha1.FromHex(*sha1) || !e.sha1_zip.FromHex(*sha1Zip) ||
        !ParseWhole(*size, e.size, 10) || !ParseWhole(*sizeZip, e.size_zip, 10))
        return std::nullopt;
    return e;
}

}  // namespace detail

inline std::optional<FileList> ReadFileListThroughTree(const std::string& text) {
    namespace pt = boost::property_tree;
    Vel::XmlLimits limits;
    limits.nodes = 6 * kMaxFileListEntries + 5;
    pt::ptree tree;
    try {
        Vel::ReadBoundedXml(text, tree, 0, limits);
    } catch (const pt::ptree_error&) {
        return std::nullopt;
    }
    const pt::ptree* root = nullptr;
    for (const auto& [name, node] : tree) {
        if (name == "<xmlcomment>") continue;
        if (name != "files" || root) return std::nullopt;
        root = &node;
    }
    if (!root) return std::nullopt;
    const auto attributes = root->get_child_optional("<xmlattr>");
    if (!attributes) return std::nullopt;
    const std::string* version = detail::Attribute(*attributes, "version");
    const std::string* crc = detail::Attribute(*attributes, "client_crc");
    const std::string* crc64 = detail::Attribute(*attributes, "client_crc64");
    if (!version || !crc || !crc64) return std::nullopt;
    FileList list;
    list.version = VersionNumber(*version);
    if (list.version.ToUInt64() == 0 || !detail::ParseWhole(*crc, list.client_crc, 16) ||
        !detail::ParseWhole(*crc64, list.client_crc64, 16))
        return std::nullopt;
    for (const auto& [name, child] : *root) {
        if (name == "<xmlattr>") continue;
        auto entry = detail::Entry(name, child);
        if (!entry) return std::nullopt;
        list.files.push_back(std::move(*entry));
    }
    return list;
}

// Whether two lists hold the same manifest.
inline bool SameList(const FileList& a, const FileList& b) {
    if (!(a.version == b.version) || a.client_crc != b.client_crc || a.client_crc64 != b.client_crc64 ||
        a.files.size() != b.files.size())
        return false;
    for (std::size_t i = 0; i < a.files.size(); ++i) {
        const FileListEntry& x = a.files[i];
        const FileListEntry& y = b.files[i];
        if (x.path != y.path || x.isNew != y.isNew || x.size != y.size || x.size_zip != y.size_zip ||
            !(x.sha1 == y.sha1) || !(x.sha1_zip == y.sha1_zip))
            return false;
    }
    return true;
}

}  // namespace TreeFileList
