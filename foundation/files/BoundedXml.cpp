#include "foundation/files/BoundedXml.h"

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <istream>
#include <limits>
#include <streambuf>

namespace Vel {

namespace {

// The scan mirrors the property-tree reader character for character: wherever the two could
// disagree about what is markup, an attacker could hide element levels from the scan (a
// quote is an ordinary name character, a document type declaration ends at the first ">"
// outside brackets whatever the quotes, and so on). Do not make it "more correct" than the
// reader.
class DepthScan {
public:
    DepthScan(std::string_view text, const XmlLimits& limits)
        : text_(text.substr(0, text.find('\0'))), limits_(limits) {}

    XmlShape Run() {
        Scan();
        return shape_;
    }

private:
    // Counts one node; false once the nodes pass their limit.
    bool CountNode() { return ++shape_.nodes <= limits_.nodes; }

    void Scan() {
        std::size_t depth = 0;
        std::size_t& deepest = shape_.depth;
        if (text_.substr(0, 3) == "\xEF\xBB\xBF") i_ = 3;  // the reader skips a UTF-8 BOM
        for (;;) {
            if (shape_.nodes > limits_.nodes) return;
            if (depth == 0) {
                SkipWhitespace();
                if (i_ >= text_.size() || text_[i_] != '<') return;  // end, or text the reader refuses
            } else {
                // Text and character references run up to the next "<"; none of them can hide one.
                i_ = text_.find('<', i_);
                if (i_ == std::string_view::npos) return;
                if (At(1) == '/') {  // closing tag: its name is not checked against the open one
                    i_ += 2;
                    SkipName();
                    SkipWhitespace();
                    if (At(0) != '>') return;
                    ++i_;
                    --depth;
                    continue;
                }
            }
            ++i_;  // "<"
            switch (At(0)) {
                case '?':  // declaration or processing instruction
                    if (!SkipPast(i_ + 1, "?>")) return;
                    break;
                case '!':
                    if (!SkipMarkupDeclaration()) return;
                    break;
                default: {
                    bool opens = false;
                    if (!CountNode()) return;
                    if (!SkipStartTag(opens)) return;
                    if (depth + 1 > deepest) {
                        deepest = depth + 1;
                        if (deepest > limits_.depth) return;
                    }
                    if (opens) ++depth;
                }
            }
        }
    }

    char At(std::size_t k) const { return i_ + k < text_.size() ? text_[i_ + k] : '\0'; }
    static bool IsWhitespace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
    static bool IsNameChar(char c) { return c != '\0' && !IsWhitespace(c) && c != '/' && c != '>' && c != '?'; }
    static bool IsAttributeNameChar(char c) { return IsNameChar(c) && c != '<' && c != '=' && c != '!'; }
    void SkipWhitespace() {
        while (i_ < text_.size() && IsWhitespace(text_[i_])) ++i_;
    }
    void SkipName() {
        while (i_ < text_.size() && IsNameChar(text_[i_])) ++i_;
    }
    bool SkipPast(std::size_t from, std::string_view end) {
        const std::size_t at = text_.find(end, from);
        if (at == std::string_view::npos) return false;
        i_ = at + end.size();
        return true;
    }
    bool StartsWith(std::string_view s) const { return text_.substr(i_, s.size()) == s; }

    // At "!": a comment, a CDATA section, the document type declaration or another "<!" node.
    bool SkipMarkupDeclaration() {
        if (StartsWith("!--")) return CountNode() && SkipPast(i_ + 3, "-->");
        if (StartsWith("![CDATA[")) return SkipPast(i_ + 8, "]]>");
        if (StartsWith("!DOCTYPE") && IsWhitespace(At(8))) {
            // Up to the first ">" outside square brackets; quotes mean nothing here.
            for (i_ += 9; At(0) != '>'; ++i_) {
                if (At(0) == '\0') return false;
                if (At(0) == '[') {
                    int brackets = 1;
                    while (brackets > 0) {
                        ++i_;
                        if (At(0) == '[')
                            ++brackets;
                        else if (At(0) == ']')
                            --brackets;
                        else if (At(0) == '\0')
                            return false;
                    }
                }
            }
            ++i_;
            return true;
        }
        return SkipPast(i_ + 1, ">");
    }

    // At an element name: name, attributes, then ">" (opens = true) or "/>".
    bool SkipStartTag(bool& opens) {
        const std::size_t name = i_;
        SkipName();
        if (i_ == name) return false;
        SkipWhitespace();
        while (IsAttributeNameChar(At(0))) {
            if (!CountNode()) return false;
            ++i_;
            while (IsAttributeNameChar(At(0))) ++i_;
            SkipWhitespace();
            if (At(0) != '=') return false;
            ++i_;
            SkipWhitespace();
            const char quote = At(0);
            if (quote != '"' && quote != '\'') return false;
            const std::size_t close = text_.find(quote, i_ + 1);
            if (close == std::string_view::npos) return false;
            i_ = close + 1;
            SkipWhitespace();
        }
        if (At(0) == '>') {
            ++i_;
            opens = true;
            return true;
        }
        if (At(0) == '/' && At(1) == '>') {
            i_ += 2;
            opens = false;
            return true;
        }
        return false;
    }

    std::string_view text_;  // up to the first NUL: the reader ends its input there
    XmlLimits limits_;
    XmlShape shape_;
    std::size_t i_ = 0;
};

// A read-only stream buffer over the text itself.
class TextBuffer final : public std::streambuf {
public:
    explicit TextBuffer(const std::string& text) {
        char* begin = const_cast<char*>(text.data());  // only ever read
        setg(begin, begin, begin + text.size());
    }
};

}  // namespace

XmlShape MeasureXml(std::string_view text, const XmlLimits& limits) { return DepthScan(text, limits).Run(); }

std::size_t XmlElementDepth(std::string_view text, std::size_t limit) {
    XmlLimits limits;
    limits.depth = limit;
    limits.nodes = std::numeric_limits<std::size_t>::max();
    return MeasureXml(text, limits).depth;
}

void ReadBoundedXml(const std::string& text, boost::property_tree::ptree& tree, int flags, const XmlLimits& limits) {
    const XmlShape shape = MeasureXml(text, limits);
    if (shape.depth > limits.depth)
        throw boost::property_tree::xml_parser_error("elements nested too deeply", std::string(), 0);
    if (shape.nodes > limits.nodes)
        throw boost::property_tree::xml_parser_error("more than " + std::to_string(limits.nodes) + " nodes",
                                                     std::string(), 0);
    // Read in place: a manifest of tens of megabytes is not copied into a string stream first.
    TextBuffer buffer(text);
    std::istream in(&buffer);
    boost::property_tree::read_xml(in, tree, flags);
}

}  // namespace Vel
