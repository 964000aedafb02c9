#include <gtest/gtest.h>

#include <cstdio>
#include <limits>

#include "delivery/update/FileList.h"
#include "foundation/core/Exception.h"
#include "foundation/text/LocalizedStrings.h"
#include "tests/support/TreeFileList.h"

namespace {

// Forty hex digits, the length a sha1 attribute must have: the table cuts one digit off or adds
// one to get 39 and 41.
const std::string kSha = "000102030405060708090a0b0c0d0e0f10111213";
// Put into every entry's sha1_zip; the test reads it back through ToHex at the end of
// ManifestTable.
const std::string kShaZip = "ffeeddccbbaa99887766554433221100ffeeddcc";

// Builds one self-closed file element carrying all five attributes the reader requires. The
// sha1_zip value is always kShaZip, so a case varies only the path, sha1 and the two sizes.
std::string File(const std::string& path, const std::string& sha1 = kSha, const std::string& size = "10",
                 const std::string& sizeZip = "7") {
    return "<file path=\"" + path + "\" sha1=\"" + sha1 + "\" sha1_zip=\"" + kShaZip + "\" size=\"" + size +
           "\" size_zip=\"" + sizeZip + "\"/>";
}

// Wraps the children in a files root with every root attribute set. client_crc is written in mixed
// case, so a valid case also shows that hex case is ignored when the value is read as 0xDEADBEEF.
std::string Manifest(const std::string& children, const std::string& version = "1.2.3.4") {
    return "<?xml version=\"1.0\"?>\n<files version=\"" + version + "\" client_crc=\"DEADbeef\" client_crc64=\"0\">" +
           children + "</files>";
}

}  // namespace

TEST(FileList, ManifestTable) {
    // what names the case in SCOPED_TRACE. entries is compared only when valid is true.
    struct Case {
        const char* what;
        std::string text;
        bool valid;
        std::size_t entries;
    };
    const Case cases[] = {
        {"valid", Manifest(File("x.exe") + "\n  " + File("data/sub/y.dll")), true, 2},
        {"empty", Manifest(""), true, 0},
        {"upper-case sha1", Manifest(File("x.exe", "000102030405060708090A0B0C0D0E0F10111213")), true, 1},
        {"backslash path", Manifest(File("data\\y.dll")), true, 1},
        {"39 digits", Manifest(File("x.exe", kSha.substr(1))), false, 0},
        {"41 digits", Manifest(File("x.exe", kSha + "0")), false, 0},
        {"non-hex digit", Manifest(File("x.exe", "g" + kSha.substr(1))), false, 0},
        {"version 0.0.0.0", Manifest(File("x.exe"), "0.0.0.0"), false, 0},
        {"version that packs to zero", Manifest(File("x.exe"), "65536.0.0.0"), false, 0},
        {"version 1.2.3", Manifest(File("x.exe"), "1.2.3"), false, 0},
        {"missing attribute", Manifest("<file path=\"x\" sha1=\"" + kSha + "\" size=\"1\" size_zip=\"1\"/>"), false, 0},
        {"missing root attribute", "<files version=\"1.0.0.0\" client_crc=\"0\"/>", false, 0},
        {"bad crc", "<files version=\"1.0.0.0\" client_crc=\"0x1\" client_crc64=\"0\"/>", false, 0},
        {"crc wider than 32 bits", "<files version=\"1.0.0.0\" client_crc=\"100000000\" client_crc64=\"0\"/>", false,
         0},
        {"comment before the root", "<!-- made by hand -->\n" + Manifest(File("x.exe")), true, 1},
        {"processing instruction before the root",
         "<?xml version=\"1.0\"?><?xml-stylesheet href=\"a.xsl\"?>" + Manifest(File("x.exe")), true, 1},
        {"comment after the root", Manifest(File("x.exe")) + "<!-- end -->", true, 1},
        {"second root element", Manifest(File("x.exe")) + "<files/>", false, 0},
        {"comment child", Manifest("<!-- note -->" + File("x.exe")), false, 0},
        {"foreign element", Manifest(File("x.exe") + "<folder/>"), false, 0},
        {"foreign root", "<list version=\"1.0.0.0\" client_crc=\"0\" client_crc64=\"0\"/>", false, 0},
        {"not well-formed", Manifest(File("x.exe")).substr(0, 60), false, 0},
        {"signed size", Manifest(File("x.exe", kSha, "-1")), false, 0},
        {"plus size", Manifest(File("x.exe", kSha, "+1")), false, 0},
        {"size beyond 64 bits", Manifest(File("x.exe", kSha, "18446744073709551616")), false, 0},
        {"empty path", Manifest(File("")), false, 0},
        {"absolute path", Manifest(File("/etc/passwd")), false, 0},
        {"absolute backslash path", Manifest(File("\\etc\\passwd")), false, 0},
        {"parent element", Manifest(File("../x.exe")), false, 0},
        {"inner parent element", Manifest(File("data/../../x.exe")), false, 0},
        {"backslash parent element", Manifest(File("data\\..\\..\\x.exe")), false, 0},
        {"dot element", Manifest(File("./x.exe")), false, 0},
        {"empty element", Manifest(File("data//x.exe")), false, 0},
        {"trailing separator", Manifest(File("data/")), false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.valid) {
            FileList list;
            // ASSERT inside the loop stops the whole test at the first valid case that throws. The
            // cases after it are then not run.
            ASSERT_NO_THROW(list = ReadFileList(c.text));
            EXPECT_EQ(list.files.size(), c.entries);
            EXPECT_EQ(list.version.ToString(), "1.2.3.4");
            EXPECT_EQ(list.client_crc, 0xDEADBEEFu);
        } else {
            // Any refusal must surface as Vel::Exception, whatever the cause: a bad digit, an
            // unsafe path, misplaced markup or text that is not well-formed.
            EXPECT_THROW(ReadFileList(c.text), Vel::Exception);
        }
    }
    // 18446744073709551615 is the largest uint64_t and is accepted here. The "size beyond 64 bits"
    // case shows that one more is refused.
    const FileList list = ReadFileList(Manifest(File("x.exe") + File("data/sub/y.dll", kSha, "18446744073709551615")));
    EXPECT_EQ(list.files[1].path, "data/sub/y.dll");
    EXPECT_EQ(list.files[1].size, std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(list.files[0].sha1_zip.ToHex(), kShaZip);
    EXPECT_EQ(list.files[0].size_zip, 7u);
    // A freshly read entry is never marked new; GetSelectedSize relies on this, as TotalsSaturate
    // shows.
    EXPECT_FALSE(list.files[0].isNew);
    // Only a version whose packed value is zero is refused.
    for (const char* version : {"0.0.0.1", "65536.0.1.0", "0.65536.0.0"})
        EXPECT_EQ(ReadFileList(Manifest(File("x.exe"), version)).version.ToString(), version);
}

// The list is read start tag by start tag, never as a tree; it must still take exactly the
// manifests the property-tree reading took, with the same entries. Manifests where the two ways
// could part: references in values (replaced) and in text (checked), repeated attributes (the
// first counts), markup the reader passes over, closing tags it does not compare, a NUL.
TEST(FileList, ReadsWhatTheTreeReadingRead) {
    // The root start tag alone, without closing tag. "closing tags that name other elements" and
    // "the root never closed" need the root open.
    const std::string head = "<files version=\"1.2.3.4\" client_crc=\"DEADbeef\" client_crc64=\"0\">";
    const std::string entry = File("x.exe");
    const std::string opened = entry.substr(0, entry.size() - 2) + ">";  // the entry's start tag alone
    // valid states what the tree reading does with the text. The ASSERT at the top of the loop
    // checks that first, so a case that misstates it fails before the new reader is compared.
    const struct {
        const char* what;
        std::string text;
        bool valid;
    } cases[] = {
        {"references in values", Manifest(File("data&#47;a&amp;b.exe", "&#x30;" + kSha.substr(1), "1&#48;")), true},
        {"a reference in the version", Manifest(File("x.exe"), "1.2.3.&#52;"), true},
        {"a NUL by reference after the version", Manifest(File("x.exe"), "1.2.3.4&#0;"), false},
        {"a NUL by reference in a path", Manifest(File("data/x&#0;.exe")), false},
        {"a reference past U+10FFFF in a value", Manifest(File("x&#x110000;.exe")), false},
        {"a reference without its ; in a value", Manifest(File("x&#65.exe")), false},
        {"an unknown entity stays as it is", Manifest(File("x&nbsp;.exe")), true},
        {"a repeated path: the first is safe", Manifest("<file path=\"a.exe\" path=\"../b.exe\"" + File("").substr(13)),
         true},
        {"a repeated path: the first is not", Manifest("<file path=\"../b.exe\" path=\"a.exe\"" + File("").substr(13)),
         false},
        {"single quotes",
         Manifest("<file path='x.exe' sha1='" + kSha + "' sha1_zip='" + kShaZip + "' size='1' size_zip='1'/>"), true},
        {"text, CDATA and other markup among the entries",
         Manifest("text &lt; &bogus; <![CDATA[<file/>]]><?pi <file/>?><!x <file/>>" + File("x.exe")), true},
        {"a reference past U+10FFFF in text among the entries", Manifest(File("x.exe") + "&#1114112;"), false},
        {"a reference without its ; in text among the entries", Manifest("&#12 " + File("x.exe")), false},
        {"children, text and comments below an entry", Manifest(opened + "<folder/>text<!-- c --></file>"), true},
        {"closing tags that name other elements", head + opened + "</other></list>", true},
        {"a document type with an internal subset", "<!DOCTYPE files [<!ENTITY e \"x\">]>" + Manifest(File("x.exe")),
         true},
        {"a byte order mark", "\xEF\xBB\xBF" + Manifest(File("x.exe")), true},
        {"nothing read after a NUL", Manifest(File("x.exe")) + std::string("\0<files/>", 9), true},
        {"a NUL inside the root", Manifest(File("x.exe") + std::string("\0", 1)), false},
        {"text after the root", Manifest(File("x.exe")) + "x", false},
        {"a comment alone", "<!-- c -->", false},
        {"nothing", "", false},
        {"the root never closed", head + File("x.exe"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // An empty optional means the tree reading refused the text. Otherwise it holds the list
        // the new reader must equal.
        const std::optional<FileList> reference = TreeFileList::ReadFileListThroughTree(c.text);
        ASSERT_EQ(reference.has_value(), c.valid);  // the case is what it says it is
        if (c.valid) {
            FileList list;
            ASSERT_NO_THROW(list = ReadFileList(c.text));
            // Equal entry by entry, as SameList judges. So a reference replaced in a value must
            // give the same path, hash and size in both readers.
            EXPECT_TRUE(TreeFileList::SameList(list, *reference));
        } else {
            EXPECT_THROW(ReadFileList(c.text), Vel::Exception);
        }
    }
}

TEST(FileList, DeeplyNestedManifestIsRejected) {
    // A server can send any body up to its size cap; a document nested this deeply must fail
    // like any other bad manifest instead of exhausting the stack.
    constexpr int kLevels = 40000;
    // 40000 opening tags of 6 bytes and 40000 closing tags of 7 bytes make 520,000 bytes. That is
    // far below the 96 MiB text bound, so the depth alone must cause the refusal.
    std::string deep;
    for (int i = 0; i < kLevels; ++i) deep += "<file>";
    for (int i = 0; i < kLevels; ++i) deep += "</file>";
    EXPECT_THROW(ReadFileList(Manifest(deep)), Vel::Exception);
    // deep.size() / 2 is exactly the 240,000 bytes of opening tags, so the text stops with all
    // 40000 elements still open.
    EXPECT_THROW(ReadFileList(Manifest(deep.substr(0, deep.size() / 2))), Vel::Exception);  // never closed
}

TEST(FileList, TotalsSaturate) {
    // Entry a has both sizes at uint64_t max and b has 5. Any sum that includes a therefore
    // overflows.
    FileList list = ReadFileList(
        Manifest(File("a", kSha, "18446744073709551615", "18446744073709551615") + File("b", kSha, "5", "5")));
    // max + 5 would wrap around to 4, so the total zip size stays at max.
    EXPECT_EQ(GetTotalZipSize(list), std::numeric_limits<std::uint64_t>::max());
    // Only entries with isNew set count toward the selected size, and none has it yet.
    EXPECT_EQ(GetSelectedSize(list), 0u);
    list.files[1].isNew = true;
    EXPECT_EQ(GetSelectedSize(list), 5u);
    list.files[0].isNew = true;
    // Both entries are now new: max + 5 saturates to max instead of wrapping.
    EXPECT_EQ(GetSelectedSize(list), std::numeric_limits<std::uint64_t>::max());
}

TEST(FileList, CachedZipPathAndDisplayName) {
    FileListEntry e;
    // FromHex must accept kSha: the cached path embeds the hash as lower-case hex.
    ASSERT_TRUE(e.sha1.FromHex(kSha));
    e.path = "x.exe";
    // The extension after the last dot gives way to an underscore, the hash and .zip. All of this
    // sits below client_files/.
    EXPECT_EQ(GetCachedZipPath(e), "client_files/x_" + kSha + ".zip");
    e.path = "data\\Sub\\X.tar.dll";
    // Backslashes become forward slashes and the letter case is kept. Only the last extension is
    // replaced, so "X.tar.dll" becomes "X.tar_<hash>.zip".
    EXPECT_EQ(GetCachedZipPath(e), "client_files/data/Sub/X.tar_" + kSha + ".zip");

    e.path = "data/" + std::string(30, 'n') + ".pak";  // 39 bytes
    ASSERT_EQ(e.path.size(), 39u);
    // At 39 bytes the display name is still the whole path.
    EXPECT_EQ(GetDisplayName(e), e.path);
    e.path = "data/" + std::string(31, 'n') + ".pak";  // 40 bytes
    // At 40 bytes only the part after the last separator is shown: the 31 n's and ".pak".
    EXPECT_EQ(GetDisplayName(e), std::string(31, 'n') + ".pak");
}

namespace {

// n entries in the form a real client's list has, with a path of about 45 bytes each.
std::string LargeManifest(std::size_t n) {
    // With the paths made here, each entry's text is exactly 190 bytes: 3 for the line break and
    // indent, 40 for the path, 80 for the two hashes, up to 12 for the sizes and 55 for the
    // markup.
    std::string children;
    children.reserve(n * 190);
    char path[64];
    for (std::size_t i = 0; i < n; ++i) {
        // i / 1000 keeps at most 1000 tiles in each region folder. For 300,001 entries the region
        // number goes up to 300 and still fits the three-digit field.
        std::snprintf(path, sizeof path, "data/planets/region_%03zu/tile_%07zu.pak", i / 1000, i);
        children += "\n  " + File(path, kSha, std::to_string(1000 + i), std::to_string(500 + i));
    }
    return Manifest(children + "\n");
}

}  // namespace

// A list past the entry bound fails before it is parsed, with a text that names the bound; any
// other failure keeps its empty text. (The update run reads a list of 200,000 entries.)
TEST(FileList, AListPastItsBoundNamesTheBound) {
    Vel::SetThreadLocale(1033);
    // 300,001 entries of 190 bytes make about 57,000,190 bytes, roughly 54 MiB.
    const std::string tooMany = LargeManifest(kMaxFileListEntries + 1);
    // The text stays below the byte bound, so the refusal can only come from the entry bound.
    ASSERT_LT(tooMany.size(), kMaxFileListBytes);
    try {
        ReadFileList(tooMany);
        ADD_FAILURE() << "a list past the bound was read";
    } catch (const Vel::Exception& e) {
        // The thrown message must be exactly the localized bound text, not a generic parse
        // failure.
        EXPECT_EQ(e.Message(), FileListTooLargeText());
    }
    EXPECT_EQ(FileListTooLargeText(), "The update list has more than 300,000 entries, the most the launcher reads.");
    EXPECT_EQ(FileListTooLongText(), "The update list is larger than 96 MiB, the most the launcher reads.");
    // In the language of the thread that reads the list.
    Vel::SetThreadLocale(1031);
    EXPECT_EQ(FileListTooLongText(), "Die Updateliste ist größer als 96 MiB; mehr liest der Launcher nicht.");
    Vel::SetThreadLocale(1033);
    try {
        // A foreign element under the root is refused for its structure, not for its size.
        ReadFileList(Manifest("<folder/>"));
        ADD_FAILURE() << "a foreign element was read";
    } catch (const Vel::Exception& e) {
        // A failure other than the bounds carries an empty message.
        EXPECT_EQ(e.Message(), "");
    }
}
