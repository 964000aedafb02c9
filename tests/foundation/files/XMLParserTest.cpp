/*
 * Checks XMLParser against the documents it must read and the ones it must refuse. Each test
 * builds a parser from a string, checks IsValid, then reads element text through XPath selections
 * made from the root node. The Texts helper gathers those texts, and Timed measures how long a
 * parse takes. Cases cover malformed input, comments and doctypes before the root, namespaces,
 * entity declarations and their expansion, and limits on nesting depth and on entity-produced
 * text.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "foundation/files/XMLParser.h"
#include "tests/support/TempDir.h"

using Vel::XMLParser;

namespace {

// Selects relative to the root node and collects GetText of each result in document order; a node
// that comes back null still adds an entry.
std::vector<std::string> Texts(const XMLParser& parser, const std::string& expression) {
    std::vector<std::string> out;
    const auto result = parser.GetRootNode().Select(expression);
    for (std::size_t i = 0; i < result.GetCount(); ++i) out.push_back(result.GetNode(i).GetText());
    return out;
}

// Uses steady_clock so that a change of the wall clock cannot distort the result; the duration is
// truncated to whole milliseconds.
template <typename F>
std::chrono::milliseconds Timed(F f) {
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

}  // namespace

TEST(XMLParser, TextThatDoesNotParseGivesANullRootAndAnEmptySelection) {
    // In order: no input, no markup, a mismatched close tag, a reference to an undeclared entity,
    // and two root elements.
    for (const char* text : {"", "not xml", "<a><b></a>", "<a>&undeclared;</a>", "<a/><b/>"}) {
        const XMLParser parser(text);
        EXPECT_FALSE(parser.IsValid()) << text;
        EXPECT_TRUE(parser.GetRootNode().IsNull()) << text;
        EXPECT_EQ(parser.GetRootNode().Select("*").GetCount(), 0u) << text;
        EXPECT_EQ(parser.GetRootNode().GetText(), "") << text;
    }
}

TEST(XMLParser, ServerListBehindACommentAndADoctype) {
    const XMLParser parser(
        "<?xml version=\"1.0\"?>\n"
        "<!-- the content servers, in the order of trial -->\n"
        "<!DOCTYPE downloadServers>\n"
        "<downloadServers>\n"
        "  <downloadServer>http://a.example/</downloadServer>\n"
        "  <group><downloadServer>http://nested.example/</downloadServer></group>\n"
        "  <downloadServer>http://b.example/?x=1&amp;y=&#50;</downloadServer>\n"
        "  <downloadServer><![CDATA[http://c.example/]]></downloadServer>\n"
        "</downloadServers>\n");
    ASSERT_TRUE(parser.IsValid());
    // Only the root's direct children match, so the server nested in group is left out; the
    // reference &amp; becomes '&', the character reference &#50; becomes '2', and CDATA content is
    // returned as plain text.
    EXPECT_EQ(Texts(parser, "downloadServer"),
              (std::vector<std::string>{"http://a.example/", "http://b.example/?x=1&y=2", "http://c.example/"}));

    // Text nodes are not handed out as nodes.
    const auto texts = parser.GetRootNode().Select("downloadServer/text()");
    EXPECT_EQ(texts.GetCount(), 3u);
    // A text() selection still counts its three matches, but GetNode gives a null node both for a
    // text match and for an index past the end, such as 7.
    EXPECT_TRUE(texts.GetNode(0).IsNull());
    EXPECT_TRUE(texts.GetNode(7).IsNull());
    // Attributes are; a result that is not a node set counts 0.
    const XMLParser withAttribute("<r a=\"v\"/>");
    EXPECT_FALSE(withAttribute.GetRootNode().Select("@a").GetNode(0).IsNull());
    // A number result and an expression that does not parse both count as zero matches rather than
    // failing.
    EXPECT_EQ(withAttribute.GetRootNode().Select("count(*)").GetCount(), 0u);
    EXPECT_EQ(withAttribute.GetRootNode().Select("((").GetCount(), 0u);
}

TEST(XMLParser, RegisteredNamespacesAreUsableInQueries) {
    XMLParser parser("<r xmlns:s=\"urn:servers\"><s:item>1</s:item><item>2</item></r>");
    // The prefix q is registered for the same URI as the document's s, so q:item matches s:item;
    // the unprefixed item is in no namespace and is skipped.
    parser.AddNamespace("q", "urn:servers");
    EXPECT_EQ(Texts(parser, "q:item"), std::vector<std::string>{"1"});
}

TEST(XMLParser, HostileDocumentsAreRefusedQuickly) {
    // Entity expansion: ten levels of ten references each.
    std::string bomb = "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY e0 \"lollollollollol\">";
    // Each level holds ten references to the level below, so e10 would expand to 10^10 copies of
    // the 15-character e0, about 150 GB.
    for (int level = 1; level <= 10; ++level) {
        bomb += "<!ENTITY e" + std::to_string(level) + " \"";
        for (int k = 0; k < 10; ++k) bomb += "&e" + std::to_string(level - 1) + ";";
        bomb += "\">";
    }
    bomb += "]><r><downloadServer>&e10;</downloadServer></r>";

    std::string nested;
    nested.reserve(100000 * 7);
    // 100,000 nested elements with no text, deeper than the parser accepts.
    for (int i = 0; i < 100000; ++i) nested += "<a>";
    for (int i = 0; i < 100000; ++i) nested += "</a>";

    // An external entity is never fetched, from a file or the network.
    const std::string external =
        "<!DOCTYPE r [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><r><downloadServer>&x;</downloadServer></r>";

    for (const std::string* text : std::vector<const std::string*>{&bomb, &nested, &external}) {
        std::vector<std::string> servers;
        const auto took = Timed([&] {
            const XMLParser parser(*text);
            servers = Texts(parser, "downloadServer");
        });
        // Any text that did come back must be short; a real expansion would be far longer than 100
        // characters.
        for (const auto& s : servers) EXPECT_LT(s.size(), 100u) << "an entity was expanded";
        // Only the first 60 characters are printed, so the failure message stays readable.
        EXPECT_LT(took, std::chrono::seconds(5)) << text->substr(0, 60);
    }
    EXPECT_FALSE(XMLParser(nested).IsValid()) << "deeper than the parser's limit";
    EXPECT_FALSE(XMLParser(bomb).IsValid());
}

// An entity the document declares itself stands for its text, entities in it included; an
// external one is never read and adds nothing.
TEST(XMLParser, DeclaredEntitiesStandForTheirText) {
    Vel::Test::TempDir dir;
    dir.Write("secret.txt", "secret");
    dir.Write("subset.dtd", "<!ENTITY leak \"secret\">");
    // Builds a file URL to a real file, so a parser that did read external entities would have
    // content to insert.
    const std::string file = "file://" + (dir / "secret.txt").string();
    const std::string subset = "file://" + (dir / "subset.dtd").string();
    struct Case {
        const char* what;
        std::string doctype;
        std::string server;  // the downloadServer element's content
        std::string text;    // its text
    };
    const Case cases[] = {
        {"before text", "<!ENTITY h \"http://\">", "&h;x", "http://x"},
        {"among predefined entities", "<!ENTITY a \"elsewhere\">", "x&a;&lt;&#65;", "xelsewhere<A"},
        {"entities in entities", "<!ENTITY s \"a.example\"><!ENTITY h \"http://&s;/&amp;\">", "&h;x",
         "http://a.example/&x"},
        {"declared through a parameter entity", "<!ENTITY % p \"<!ENTITY h 'http://'>\">%p;", "&h;x", "http://x"},
        {"external", "<!ENTITY x SYSTEM \"" + file + "\">", "a&x;b", "ab"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Wraps each case's declarations in an internal subset and its content in a single
        // downloadServer element under r.
        const XMLParser parser("<!DOCTYPE r [" + c.doctype + "]><r><downloadServer>" + c.server +
                               "</downloadServer></r>");
        ASSERT_TRUE(parser.IsValid());
        EXPECT_EQ(Texts(parser, "downloadServer"), std::vector<std::string>{c.text});
    }
    // An external parameter entity is not read either: the entity it would declare stays
    // undeclared, which refuses the document.
    EXPECT_FALSE(XMLParser("<!DOCTYPE r [<!ENTITY % s SYSTEM \"" + subset +
                           "\">%s;]><r><downloadServer>a&leak;b</downloadServer></r>")
                     .IsValid());
    // An attribute's references too.
    const XMLParser attribute("<!DOCTYPE r [<!ENTITY h \"http://\">]><r a=\"&h;x\"/>");
    // Entity references inside an attribute value are expanded just as in element text.
    EXPECT_EQ(attribute.GetRootNode().Select("@a").GetNode(0).GetText(), "http://x");
}

// Text that references stand for is bounded: past kMaxXmlEntityText in all, the document is
// refused, also when libxml2's own amplification check lets it through.
TEST(XMLParser, EntityTextIsBounded) {
    const std::string big(100000, 'x');
    // e0 holds 100,000 bytes and each of the tens levels multiplies it by ten; the element holds
    // references to the top level.
    auto document = [&](int references, int tens) {
        std::string text = "<!DOCTYPE r [<!ENTITY e0 \"" + big + "\">";
        for (int level = 1; level <= tens; ++level) {
            text += "<!ENTITY e" + std::to_string(level) + " \"";
            for (int k = 0; k < 10; ++k) text += "&e" + std::to_string(level - 1) + ";";
            text += "\">";
        }
        text += "]><r><downloadServer>";
        for (int i = 0; i < references; ++i) text += "&e" + std::to_string(tens) + ";";
        return text + "</downloadServer></r>";
    };
    // 1,000,000 bytes: within the bound.
    const XMLParser within(document(1, 1));
    ASSERT_TRUE(within.IsValid());
    // document(1, 1) is one reference to e1, which is 10 × 100,000 = 1,000,000 bytes.
    EXPECT_EQ(Texts(within, "downloadServer")[0].size(), 1000000u);
    // 10 MB through one reference, and 1.1 MB through eleven references of 100 kB each.
    EXPECT_FALSE(XMLParser(document(1, 2)).IsValid());
    EXPECT_FALSE(XMLParser(document(11, 0)).IsValid());
    EXPECT_TRUE(XMLParser(document(10, 0)).IsValid());
}
