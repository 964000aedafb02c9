#pragma once
// Reading XML that comes from outside (a server, a file) by the property-tree reader's rules
// without letting its nesting exhaust the stack or its size exhaust the memory: into a property
// tree, or element by element without building one.
//
// The property-tree XML reader recurses once per element level while parsing, copying and
// destroying the tree, so a small document nested tens of thousands of levels deep would end
// the process; and every element, attribute and comment becomes a tree node of a few hundred
// bytes, so a document of short attributes grows fifty-fold in memory. ReadBoundedXml first
// measures the element nesting and counts the nodes with a flat scan that follows the
// reader's own rules for what is markup (comments, CDATA sections, processing instructions,
// the document type declaration, attribute values in either quote, text) and refuses a
// document that passes a bound before the reader sees it.
//
// Contract:
// - MeasureXml(text, limits) gives the deepest element nesting the reader would build from
//   `text` (the root element is depth 1; 0 for no element) and the number of nodes it would
//   build for elements, attributes and comments (it adds one more per element that has
//   attributes, so its node count stays within twice this figure). The scan stops as soon as
//   the depth or the node count passes its limit, which that figure then passes by one. Where
//   the reader would fail on malformed text the scan stops too, with what it saw up to there,
//   which the reader never goes past. It never recurses and reads each byte at most a few
//   times. XmlElementDepth is its depth alone, with no node limit.
// - ReadBoundedXml reads like boost::property_tree::read_xml(stream, tree, flags); a document
//   nested deeper than limits.depth or with more than limits.nodes nodes throws
//   boost::property_tree::xml_parser_error as a malformed one does, and leaves `tree` as it was.
// - StreamBoundedXml reads `text` as ReadBoundedXml would with no flags, without a tree: it
//   hands the visitor each start tag, in document order as the reader meets it, and each
//   comment; it returns true exactly where ReadBoundedXml would build a tree (same limits), and
//   false where that would throw or where the visitor returned false. The visitor may already have seen
//   the start of a document that then fails. Text, CDATA sections, processing instructions and
//   the document type declaration are checked as the reader checks them (a character reference
//   in text must end in ";" and name a code point up to U+10FFFF) and handed to nobody. It
//   holds the current start tag alone (its views point into `text` or a buffer of its own and
//   are valid during the call), never the document's structure: its memory follows the largest
//   start tag, not the document, and it never recurses. An exception the visitor throws leaves the reading
//   there and passes to the caller.
// - Free functions without shared state; any thread may call them. A visitor belongs to one
//   call at a time.

#include <boost/property_tree/ptree_fwd.hpp>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Vel {

// Enough for every document this program reads (they have two or three levels).
inline constexpr std::size_t kMaxXmlDepth = 32;
// The nodes of a document of a few megabytes; a larger one names its own bound.
inline constexpr std::size_t kMaxXmlNodes = std::size_t{1} << 20;

struct XmlLimits {
    std::size_t depth = kMaxXmlDepth;
    std::size_t nodes = kMaxXmlNodes;
};

struct XmlShape {
    std::size_t depth = 0;
    std::size_t nodes = 0;
};

XmlShape MeasureXml(std::string_view text, const XmlLimits& limits);
std::size_t XmlElementDepth(std::string_view text, std::size_t limit);

void ReadBoundedXml(const std::string& text, boost::property_tree::ptree& tree, int flags = 0,
                    const XmlLimits& limits = {});

// An element's start tag as the reader builds it.
struct XmlStartTag {
    std::size_t depth = 0;  // the root element is 1
    std::string_view name;
    // In document order, repeated names included; each value with its references replaced as
    // the reader replaces them (the five predefined entities and character references, which
    // may yield a NUL byte; any other "&" stays as it is).
    std::vector<std::pair<std::string_view, std::string_view>> attributes;

    // The value of the first attribute of that name, which is the one the tree's find gives;
    // null without one.
    const std::string_view* Find(std::string_view attribute) const;
};

class XmlVisitor {
public:
    virtual ~XmlVisitor() = default;
    // False stops the reading, which then fails.
    virtual bool StartTag(const XmlStartTag& tag) = 0;
    // A comment inside `depth` open elements (0 beside the root element).
    virtual bool Comment(std::size_t depth) = 0;
};

bool StreamBoundedXml(std::string_view text, XmlVisitor& visitor, const XmlLimits& limits = {});

}  // namespace Vel
