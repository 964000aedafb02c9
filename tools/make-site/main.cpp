// make-site: builds an update site from a folder of client files.
//   make-site --client DIR --out DIR [--version 1.0.0.0] [--planets DIR [--required T/P]...] [--server URL]...
// Writes OUT/client_files.xml and, for every file, its update package
// OUT/client_files/<folder>/<stem>_<sha1>.zip holding the file under its own name.
// With --planets, first the content: the descriptor tables and the planet list go into the
// client's program data folder (so that the update delivers them) and the stored forms under
// OUT/dynamic_content (see ContentSite.h). Each --server names a content server, in order of
// trial, in OUT/download_servers.xml.

#include <zip.h>

#include <algorithm>
#include <set>
#include <boost/program_options.hpp>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <vector>

#include "delivery/update/FileList.h"
#include "foundation/data/Crc32.h"
#include "foundation/data/Sha1.h"
#include "foundation/config/UserFolders.h"
#include "tools/make-site/ContentSite.h"

namespace fs = std::filesystem;
namespace po = boost::program_options;

namespace {

// Byte count and SHA-1 of one file's content.
struct Hashed {
    std::uint64_t size = 0;
    Sha1Digest sha1;
};

// Hashes in 1 MiB blocks. The last short block is still counted because gcount reports bytes read
// before end of file. The result is false only when the file cannot be opened or a read fails, not
// at end of file.
bool HashFile(const fs::path& path, Hashed& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    VelCryptSHA1 h;
    std::vector<char> buf(1 << 20);
    out.size = 0;
    while (in) {
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        const auto n = static_cast<std::size_t>(in.gcount());
        h.Update(buf.data(), n);
        out.size += n;
    }
    if (in.bad()) return false;
    out.sha1 = h.Final();
    return true;
}

// Replaces the five predefined XML entities so paths can sit inside double-quoted attributes; all
// other bytes, including UTF-8, pass through unchanged.
std::string XmlEscape(const std::string& s) {
    std::string o;
    for (char c : s) {
        switch (c) {
            case '&': o += "&amp;"; break;
            case '<': o += "&lt;"; break;
            case '>': o += "&gt;"; break;
            case '"': o += "&quot;"; break;
            case '\'': o += "&apos;"; break;
            default: o += c;
        }
    }
    return o;
}

// Builds a one-entry zip whose entry carries only the file name, not its folder. Any old zip is
// removed first. On failure the archive is discarded and, if the entry could not be added, the
// source is freed here, as libzip leaves it with the caller in that case.
bool WritePackage(const fs::path& source, const fs::path& zipPath) {
    std::error_code ec;
    fs::create_directories(zipPath.parent_path(), ec);
    fs::remove(zipPath, ec);
    int error = 0;
    zip_t* zip = zip_open(zipPath.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!zip) return false;
    zip_source_t* src = zip_source_file(zip, source.c_str(), 0, -1);
    if (!src) {
        zip_discard(zip);
        return false;
    }
    const zip_int64_t index = zip_file_add(zip, source.filename().c_str(), src, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
        zip_source_free(src);
        zip_discard(zip);
        return false;
    }
    // Deflate at level 9; the result of this call is not checked.
    zip_set_file_compression(zip, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 9);
    // libzip reads the source file and writes the archive only at close, so read errors show up
    // here.
    return zip_close(zip) == 0;
}

}  // namespace

// Runs the steps in a fixed order. Options are checked, then content tables are written into the
// client folder before that folder is listed, so the update delivers them. Next comes the server
// list, then one package per client file, and last the manifest. Exit codes: 0 success, 2 bad
// usage, 1 I/O failure.
int main(int argc, char** argv) {
    std::string client, out, version = "1.0.0.0", planets;
    std::vector<std::string> servers, required;
    po::options_description options("make-site options");
    options.add_options()("help", "show this help")("client", po::value(&client)->required(), "folder of client files")(
        "out", po::value(&out)->required(), "folder to write the site into")(
        "version", po::value(&version), "the manifest's version (four numbers joined by dots)")(
        "planets", po::value(&planets), "folder of planet files: <territory>/<planet>/<files>")(
        "required", po::value(&required)->composing(),
        "<territory>/<planet> whose files every installation needs (repeatable)")(
        "server", po::value(&servers)->composing(),
        "a content server's base URL for download_servers.xml (repeatable)");
    try {
        po::variables_map vm;
        po::store(po::parse_command_line(argc, argv, options), vm);
        // Help is checked before notify so --help works without the required options.
        if (vm.count("help")) {
            std::cout << options << "\n";
            return 0;
        }
        // notify enforces --client and --out; its exception takes the same exit-2 path as a parse
        // error.
        po::notify(vm);
    } catch (const std::exception& e) {
        std::cerr << "make-site: " << e.what() << "\n" << options << "\n";
        return 2;
    }
    const VersionNumber parsed(version);
    if (parsed.IsNull()) {
        std::cerr << "make-site: bad --version " << version << "\n";
        return 2;
    }
    std::error_code ec;
    if (!fs::is_directory(client, ec)) {
        std::cerr << "make-site: no folder " << client << "\n";
        return 2;
    }
    // Made absolute so the lexical comparison below works for relative --out values.
    const fs::path outDir = fs::absolute(out);
    fs::create_directories(outDir, ec);
    if (ec) {
        std::cerr << "make-site: cannot create " << out << ": " << ec.message() << "\n";
        return 1;
    }
    if (!planets.empty()) {
        std::size_t count = 0;
        std::string error;
        if (!fs::is_directory(planets, ec)) {
            std::cerr << "make-site: no folder " << planets << "\n";
            return 2;
        }
        // The program data folder sits inside the client folder, so the generated tables become
        // ordinary client files in the manifest.
        if (!MakeSite::WriteContent(planets, fs::path(client) / Vel::kProgramDataFolderName, outDir, count, error,
                                    std::set<std::string>(required.begin(), required.end()))) {
            std::cerr << "make-site: " << error << "\n";
            return 1;
        }
        std::cout << count << " planet files\n";
    }
    if (!servers.empty()) {
        std::string error;
        if (!MakeSite::WriteServerList(outDir, servers, error)) {
            std::cerr << "make-site: " << error << "\n";
            return 1;
        }
    }
    std::vector<fs::path> files;
    for (fs::recursive_directory_iterator it(client, ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->is_regular_file() || it->is_symlink()) continue;
        const fs::path abs = fs::absolute(it->path());
        // Never take the site itself in when it lies inside the client folder.
        const auto rel = abs.lexically_relative(outDir);
        // Skips files under the output folder: out=/c/site makes /c/site/a.zip give "a.zip"
        // (skipped) and /c/bin/x give "../bin/x" (kept).
        if (!rel.empty() && *rel.begin() != "..") continue;
        files.push_back(it->path());
    }
    if (ec) {
        std::cerr << "make-site: cannot list " << client << ": " << ec.message() << "\n";
        return 1;
    }
    // Sorting fixes manifest order and the order of digests fed into the overall hash.
    std::sort(files.begin(), files.end());

    std::string entries;
    VelCryptSHA1 all;
    for (const auto& file : files) {
        const std::string rel = file.lexically_relative(client).generic_string();
        // Paths that IsSafeRelativePath rejects are silently left out of the site.
        if (!IsSafeRelativePath(rel)) continue;
        FileListEntry entry;
        entry.path = rel;
        Hashed h;
        if (!HashFile(file, h)) {
            std::cerr << "make-site: cannot read " << file << "\n";
            return 1;
        }
        entry.size = h.size;
        entry.sha1 = h.sha1;
        // The package path comes from the entry's path, size and SHA-1, so changed content gets a
        // new package name.
        const fs::path zipPath = outDir / GetCachedZipPath(entry);
        Hashed z;
        if (!WritePackage(file, zipPath) || !HashFile(zipPath, z)) {
            std::cerr << "make-site: cannot write " << zipPath << "\n";
            return 1;
        }
        // The overall hash covers each file's SHA-1 in sorted path order, not the file bytes.
        all.Update(h.sha1.bytes.data(), h.sha1.bytes.size());
        entries += "  <file path=\"" + XmlEscape(rel) + "\" sha1=\"" + h.sha1.ToHex() + "\" sha1_zip=\"" +
                   z.sha1.ToHex() + "\" size=\"" + std::to_string(h.size) + "\" size_zip=\"" + std::to_string(z.size) +
                   "\"/>\n";
    }
    const Sha1Digest digest = all.Final();
    char crc[16];
    // CRC-32 of that overall digest as 8 lowercase hex digits, written to both the client_crc and
    // client_crc64 attributes.
    std::snprintf(crc, sizeof crc, "%08x", Crc32(digest.bytes.data(), digest.bytes.size()));
    std::ofstream manifest(outDir / "client_files.xml", std::ios::binary | std::ios::trunc);
    manifest << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<files version=\"" << parsed.ToString()
             << "\" client_crc=\"" << crc << "\" client_crc64=\"" << crc << "\">\n"
             << entries << "</files>\n";
    manifest.close();
    // Checked after close so a failed flush is also reported.
    if (!manifest) {
        std::cerr << "make-site: cannot write the manifest\n";
        return 1;
    }
    std::cout << files.size() << " files, site in " << outDir.string() << "\n";
    return 0;
}
