#include <gtest/gtest.h>

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/files/BoundedXml.h"

namespace pt = boost::property_tree;
using Vel::XmlElementDepth;

namespace {

// Element levels of a tree the reader built (the root element is 1).
std::size_t TreeDepth(const pt::ptree& tree) {
    std::size_t deepest = 0;
    for (const auto& [name, child] : tree)
        if (name != "<xmlattr>" && name != "<xmlcomment>") deepest = std::max(deepest, 1 + TreeDepth(child));
    return deepest;
}

// What a visitor of StreamBoundedXml sees, one line per start tag ("S<depth> name", then
// " name=value" per attribute) and per comment ("C<depth>").
class Recorder final : public Vel::XmlVisitor {
public:
    std::vector<std::string> lines;

    bool StartTag(const Vel::XmlStartTag& tag) override {
        std::string line = "S" + std::to_string(tag.depth) + " " + std::string(tag.name);
        for (const auto& [name, value] : tag.attributes) line += " " + std::string(name) + "=" + std::string(value);
        lines.push_back(line);
        return true;
    }
    bool Comment(std::size_t depth) override {
        lines.push_back("C" + std::to_string(depth));
        return true;
    }
};

// The same lines from a tree the reader built: its children in document order, an element's
// attributes with it.
void TreeLines(const pt::ptree& tree, std::size_t depth, std::vector<std::string>& lines) {
    for (const auto& [name, child] : tree) {
        if (name == "<xmlattr>") continue;
        if (name == "<xmlcomment>") {
            lines.push_back("C" + std::to_string(depth));
            continue;
        }
        std::string line = "S" + std::to_string(depth + 1) + " " + name;
        if (const auto attributes = child.get_child_optional("<xmlattr>"))
            for (const auto& [attribute, value] : *attributes) line += " " + attribute + "=" + value.data();
        lines.push_back(line);
        TreeLines(child, depth + 1, lines);
    }
}

std::string Repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

}  // namespace

TEST(BoundedXml, DepthFollowsTheReadersMarkupRules) {
    const std::string deep = Repeat("<a>", 40);  // elements to the reader in every case below
    struct Case {
        const char* what;
        std::string text;
        std::size_t depth;
    };
    const Case cases[] = {
        {"nothing", "", 0},
        {"one empty element", "<a/>", 1},
        {"self-closing leaf counts", "<?xml version='1.0'?><!-- c --><a><b><c/></b></a>", 3},
        {"siblings", "<a><b></b><b><c></c></b></a><z/>", 3},
        {"BOM and whitespace", "\xEF\xBB\xBF \n<a k = 'v' ><b\t/></a>", 2},
        {"tags in a comment", "<r><!-- " + deep + " --></r>", 1},
        {"tags in CDATA", "<r><![CDATA[" + deep + "]]></r>", 1},
        {"tags in a processing instruction", "<r><?p " + deep + "?></r>", 1},
        {"tags in an attribute value", "<r k=\"" + deep + "\" j='" + deep + "'/>", 1},
        {"a comment that does not close at its own dashes", "<!--->" + deep + "-->", 0},
        {"nothing after a NUL", std::string("<a>\0", 4) + deep, 1},
        // Places where a scanner that honours quotes or brackets where the reader does not
        // would lose sight of the levels that follow.
        {"\">\" in an attribute value", "<r k=\"x>\">" + deep, 41},
        {"a quote in an element name", "<r\">" + deep + "\"", 41},
        {"a quote in text", "<r>\"" + deep + "\"", 41},
        {"a quote in a comment", "<r><!-- \" -->" + deep, 41},
        {"a quoted \">\" in the document type", "<!DOCTYPE r \"x>" + deep + "\">", 40},
        {"document type with brackets", "<!DOCTYPE r [<!ELEMENT r ANY>]>" + deep, 40},
        {"another \"<!\" node", "<r><!x -- >" + deep, 41},
        {"character references", "<r>&lt;&#60;" + deep, 41},
        {"never closed", Repeat("<a>", 40000), 33},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(XmlElementDepth(c.text, 32), std::min<std::size_t>(c.depth, 33));
    }
}

TEST(BoundedXml, AgreesWithTheReaderOnMixedMarkup) {
    // Random documents from pieces that tempt a scanner out of step with the reader; wherever
    // the reader accepts one, both must see the same depth.
    const char* const pieces[] = {
        "<e>",
        "<e>",
        "</e>",
        "</e>",
        "<e/>",
        "<e k=\"v>\">",
        "<e k='\"'/>",
        "<e\">",
        "<e<e>",
        "<!-- <e> -->",
        "<!--",
        "-->",
        "<![CDATA[<e>",
        "]]>",
        "<?p <e>",
        "?>",
        "<!x <e>",
        ">",
        "<!DOCTYPE d [<e>]>",
        "<!DOCTYPE d \"",
        "\"",
        "'",
        "[",
        "]",
        "text",
        "&lt;",
        " ",
        "<",
        "/>",
        "<!-->",
    };
    std::mt19937 random(20240611);
    std::uniform_int_distribution<std::size_t> pick(0, std::size(pieces) - 1), count(1, 14);
    int accepted = 0;
    for (int round = 0; round < 40000; ++round) {
        std::string text;
        for (std::size_t n = count(random); n > 0; --n) text += pieces[pick(random)];
        pt::ptree tree;
        try {
            std::istringstream in(text);
            pt::read_xml(in, tree);
        } catch (const pt::ptree_error&) {
            continue;
        }
        ++accepted;
        ASSERT_EQ(XmlElementDepth(text, 1000), TreeDepth(tree)) << text;
    }
    EXPECT_GT(accepted, 500);  // the comparison ran on enough documents to mean something
}

// The streamed reading accepts exactly the documents the reader accepts, and hands on the
// elements, attributes (their references replaced as the reader replaces them) and comments of
// the tree the reader builds, in its order. Random documents from pieces that take the two
// apart where they could differ: references in text and in values, each way a reference can
// fail, quotes, nested and unclosed markup, closing tags that name another element, a NUL.
TEST(BoundedXml, StreamedReadingAgreesWithTheReader) {
    const std::string pieces[] = {
        "<e>",
        "<e>",
        "</e>",
        "</e>",
        "</other >",
        "<e/>",
        "<e k=\"v\" j='w' k=\"again\">",
        "<e k = 'a\"b' />",
        "<e a=\"&amp;&lt;&gt;&quot;&apos;&#65;&#x42;\"/>",
        "<e a='&#0;x' b=\"&#x1F600;&#xD800;&#1a;\"/>",
        "<e a=\"&bogus; & &am;\"/>",
        "<e a=\"&#x110000;\"/>",
        "<e a=\"&#12\"/>",
        "<e a=\"&#X41;\"/>",
        "<e a=\"&#x10000000000000041;\"/>",
        "<e a='",
        "' b='x'>",
        "&#1114111;",
        "&#1114112;",
        "&#x;",
        "&",
        "&#",
        ";",
        "&lt",
        "<!-- c -->",
        "<!--",
        "-->",
        "<![CDATA[<e a='1'>&#x110000;",
        "]]>",
        "<?xml version='1.0'?>",
        "<?p <e>",
        "?>",
        "<!x <e>",
        ">",
        "<!DOCTYPE d [<e>]>",
        "\"",
        "=",
        "text",
        " ",
        "<",
        "/>",
        std::string("\0<e>", 4),
        "\xEF\xBB\xBF",
    };
    std::mt19937 random(20250114);
    std::uniform_int_distribution<std::size_t> pick(0, std::size(pieces) - 1), count(1, 14);
    Vel::XmlLimits limits;
    limits.depth = 1000;
    int accepted = 0;
    int acceptedWithReferences = 0;
    for (int round = 0; round < 60000; ++round) {
        std::string text;
        for (std::size_t n = count(random); n > 0; --n) text += pieces[pick(random)];
        pt::ptree tree;
        bool read = true;
        try {
            std::istringstream in(text);
            pt::read_xml(in, tree);
        } catch (const pt::ptree_error&) {
            read = false;
        }
        Recorder streamed;
        ASSERT_EQ(Vel::StreamBoundedXml(text, streamed, limits), read) << text;
        if (!read) continue;
        ++accepted;
        if (text.find("&#") != std::string::npos) ++acceptedWithReferences;
        std::vector<std::string> lines;
        TreeLines(tree, 0, lines);
        ASSERT_EQ(streamed.lines, lines) << text;
    }
    // The comparison ran on enough accepted documents, references among them, to mean something.
    EXPECT_GT(accepted, 2000);
    EXPECT_GT(acceptedWithReferences, 200);
}

TEST(BoundedXml, TooDeepIsAParseErrorAndKeepsTheTree) {
    pt::ptree tree;
    Vel::ReadBoundedXml("<a k=\"1\"><b>x</b><!-- c --></a>", tree);
    EXPECT_EQ(tree.get<std::string>("a.<xmlattr>.k"), "1");
    EXPECT_EQ(tree.get<std::string>("a.b"), "x");
    EXPECT_EQ(tree.get_child("a").count("<xmlcomment>"), 1u);

    const pt::ptree before = tree;
    const std::string deep = Repeat("<a>", 40000) + Repeat("</a>", 40000);
    EXPECT_THROW(Vel::ReadBoundedXml(deep, tree), pt::xml_parser_error);
    EXPECT_EQ(tree, before);
    EXPECT_THROW(Vel::ReadBoundedXml(Repeat("<a>", 4) + Repeat("</a>", 4), tree, 0, Vel::XmlLimits{3}),
                 pt::xml_parser_error);
    EXPECT_NO_THROW(Vel::ReadBoundedXml(Repeat("<a>", 3) + Repeat("</a>", 3), tree, 0, Vel::XmlLimits{3}));

    // The streamed reading keeps the same bound, and a visitor that says no fails it.
    Recorder recorder;
    EXPECT_FALSE(Vel::StreamBoundedXml(deep, recorder));
    EXPECT_EQ(recorder.lines.size(), Vel::kMaxXmlDepth);
    EXPECT_FALSE(Vel::StreamBoundedXml(Repeat("<a>", 4) + Repeat("</a>", 4), recorder, Vel::XmlLimits{3}));
    EXPECT_TRUE(Vel::StreamBoundedXml(Repeat("<a>", 3) + Repeat("</a>", 3), recorder, Vel::XmlLimits{3}));
    struct Refuses final : Vel::XmlVisitor {
        bool StartTag(const Vel::XmlStartTag& tag) override { return tag.name != "no"; }
        bool Comment(std::size_t) override { return true; }
    } refuses;
    EXPECT_TRUE(Vel::StreamBoundedXml("<a><yes/></a>", refuses));
    EXPECT_FALSE(Vel::StreamBoundedXml("<a><no/></a>", refuses));
}

// Elements, attributes and comments are what the reader makes nodes of; markup that hides them
// (comments, CDATA, processing instructions, attribute values) holds none. The count stops
// just past its limit, and a document past it is a parse error that keeps the tree.
TEST(BoundedXml, NodesAreCountedAsTheReaderBuildsThem) {
    const struct {
        const char* what;
        std::string text;
        std::size_t nodes;
    } cases[] = {
        {"nothing", "", 0},
        {"one element", "<a/>", 1},
        {"attributes in either quote", "<a k='1' j=\"2\"/>", 3},
        {"comments anywhere", "<!-- c --><a><b/><!-- d --></a><!-- e -->", 5},
        {"an element in CDATA", "<a><![CDATA[<b k='1'/>]]></a>", 1},
        {"an element in an attribute value", "<a k='<b j=\"1\"/>'/>", 2},
        {"an element in a processing instruction", "<?p <b/>?><a/>", 1},
        {"text and references", "<a>x &lt; y<b/>z</a>", 2},
    };
    Vel::XmlLimits limits;
    limits.nodes = 1000;
    for (const auto& c : cases) EXPECT_EQ(Vel::MeasureXml(c.text, limits).nodes, c.nodes) << c.what;

    const std::string many = "<r>" + Repeat("<e k='1'/>", 100) + "</r>";  // 201 nodes
    limits.nodes = 10;
    EXPECT_EQ(Vel::MeasureXml(many, limits).nodes, 11u);
    pt::ptree tree;
    tree.put("kept", "yes");
    const pt::ptree before = tree;
    limits.nodes = 200;
    EXPECT_THROW(Vel::ReadBoundedXml(many, tree, 0, limits), pt::xml_parser_error);
    EXPECT_EQ(tree, before);
    limits.nodes = 201;
    EXPECT_NO_THROW(Vel::ReadBoundedXml(many, tree, 0, limits));
    EXPECT_EQ(tree.get_child("r").size(), 100u);

    Recorder recorder;
    limits.nodes = 200;
    EXPECT_FALSE(Vel::StreamBoundedXml(many, recorder, limits));
    limits.nodes = 201;
    EXPECT_TRUE(Vel::StreamBoundedXml(many, recorder, limits));
}
