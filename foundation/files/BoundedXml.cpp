#include "foundation/files/BoundedXml.h"

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <cstdint>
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

// The reader's own reading (the property-tree reader parses with its comment nodes on and no
// other flag), one start tag at a time. Like DepthScan it follows the reader character for
// character, and beyond it checks everything the reader checks: where the reader throws, Run
// fails. Its character classes are the reader's tables.
class StreamReader {
public:
    StreamReader(std::string_view text, XmlVisitor& visitor, const XmlLimits& limits)
        : text_(text.substr(0, text.find('\0'))), visitor_(visitor), limits_(limits) {}

    bool Run() {
        if (text_.substr(0, 3) == "\xEF\xBB\xBF") i_ = 3;
        std::size_t depth = 0;
        for (;;) {
            if (depth == 0) {
                SkipWhitespace();
                if (i_ >= text_.size()) return true;
                if (text_[i_] != '<') return false;
            } else {
                // The element's text up to its next "<"; the end of the document is an error here.
                if (!SkipText()) return false;
                if (i_ >= text_.size()) return false;
                if (At(1) == '/') {  // the closing tag: its name is not compared with the open one
                    i_ += 2;
                    while (IsNameChar(At(0))) ++i_;
                    SkipWhitespace();
                    if (At(0) != '>') return false;
                    ++i_;
                    --depth;
                    continue;
                }
            }
            ++i_;  // "<"
            if (!Node(depth)) return false;
        }
    }

private:
    char At(std::size_t k) const { return i_ + k < text_.size() ? text_[i_ + k] : '\0'; }
    static bool IsWhitespace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
    static bool IsNameChar(char c) { return c != '\0' && !IsWhitespace(c) && c != '/' && c != '>' && c != '?'; }
    static bool IsAttributeNameChar(char c) { return IsNameChar(c) && c != '<' && c != '=' && c != '!'; }
    void SkipWhitespace() {
        while (i_ < text_.size() && IsWhitespace(text_[i_])) ++i_;
    }
    bool SkipPast(std::string_view end) {
        const std::size_t at = text_.find(end, i_);
        if (at == std::string_view::npos) return false;
        i_ = at + end.size();
        return true;
    }
    bool CountNode() { return ++nodes_ <= limits_.nodes; }

    // The value of a hexadecimal or decimal digit as the reader reads both (it takes a to f in
    // decimal references too), or -1.
    static int Digit(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    // At "&": replaces a reference the reader replaces, appending its text to `out` when there
    // is one, and steps over it. No reference: steps over the "&" alone (appended as it is).
    // False where the reader throws: a character reference without its ";" or past U+10FFFF.
    bool Reference(std::string* out) {
        static constexpr struct {
            std::string_view name;
            char c;
        } kEntities[] = {{"&amp;", '&'}, {"&apos;", '\''}, {"&quot;", '"'}, {"&gt;", '>'}, {"&lt;", '<'}};
        for (const auto& entity : kEntities) {
            if (text_.compare(i_, entity.name.size(), entity.name) == 0) {
                if (out) *out += entity.c;
                i_ += entity.name.size();
                return true;
            }
        }
        if (At(1) != '#') {
            if (out) *out += '&';
            ++i_;
            return true;
        }
        // The code wraps as the reader's unsigned long does.
        const bool hex = At(2) == 'x';
        i_ += hex ? 3 : 2;
        std::uint64_t code = 0;
        for (int d; (d = Digit(At(0))) >= 0; ++i_) code = code * (hex ? 16 : 10) + static_cast<unsigned>(d);
        if (code >= 0x110000) return false;
        if (out) AppendUtf8(*out, static_cast<std::uint32_t>(code));
        if (At(0) != ';') return false;
        ++i_;
        return true;
    }

    // As the reader writes a code point: UTF-8, surrogates and NUL included.
    static void AppendUtf8(std::string& out, std::uint32_t code) {
        if (code < 0x80) {
            out += static_cast<char>(code);
        } else if (code < 0x800) {
            out += static_cast<char>(0xC0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            out += static_cast<char>(0xE0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (code >> 18));
            out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        }
    }

    // Text up to the next "<" or the end, its references checked.
    bool SkipText() {
        for (;;) {
            const std::size_t stop = text_.find_first_of("<&", i_);
            if (stop == std::string_view::npos || text_[stop] == '<') {
                i_ = stop == std::string_view::npos ? text_.size() : stop;
                return true;
            }
            i_ = stop;
            if (!Reference(nullptr)) return false;
        }
    }

    // After "<": a declaration, processing instruction, comment, CDATA section, document type
    // declaration or other "<!" node, else an element.
    bool Node(std::size_t& depth) {
        switch (At(0)) {
            case '?':  // "<?xml " and processing instructions alike run to the next "?>"
                ++i_;
                return SkipPast("?>");
            case '!':
                if (At(1) == '-' && At(2) == '-') {
                    i_ += 3;
                    return CountNode() && SkipPast("-->") && visitor_.Comment(depth);
                }
                if (text_.compare(i_, 8, "![CDATA[") == 0) {
                    i_ += 8;
                    return SkipPast("]]>");
                }
                if (text_.compare(i_, 8, "!DOCTYPE") == 0 && IsWhitespace(At(8))) {
                    i_ += 9;
                    return SkipDocumentType();
                }
                ++i_;
                return SkipPast(">");
            default: return Element(depth);
        }
    }

    // Up to the first ">" outside square brackets; quotes mean nothing here.
    bool SkipDocumentType() {
        while (At(0) != '>') {
            if (At(0) == '\0') return false;
            if (At(0) == '[') {
                ++i_;
                for (int brackets = 1; brackets > 0; ++i_) {
                    if (At(0) == '[')
                        ++brackets;
                    else if (At(0) == ']')
                        --brackets;
                    else if (At(0) == '\0')
                        return false;
                }
            } else {
                ++i_;
            }
        }
        ++i_;
        return true;
    }

    // At an element's name: the start tag, handed to the visitor; an element that is not closed
    // in its tag opens one level.
    bool Element(std::size_t& depth) {
        const std::size_t nameStart = i_;
        while (IsNameChar(At(0))) ++i_;
        if (i_ == nameStart) return false;
        if (!CountNode()) return false;
        tag_.depth = depth + 1;
        if (tag_.depth > limits_.depth) return false;
        tag_.name = text_.substr(nameStart, i_ - nameStart);
        SkipWhitespace();
        if (!Attributes()) return false;
        bool opens = false;
        if (At(0) == '>') {
            ++i_;
            opens = true;
        } else if (At(0) == '/' && At(1) == '>') {
            i_ += 2;
        } else {
            return false;
        }
        if (!visitor_.StartTag(tag_)) return false;
        if (opens) ++depth;
        return true;
    }

    // A value that needs no replacing is a view into the text; the others go to values_, which
    // may move while it grows, so their views are made once the tag is read.
    struct Value {
        std::size_t start;
        std::size_t size;
        bool replaced;
    };

    bool Attributes() {
        tag_.attributes.clear();
        values_.clear();
        spans_.clear();
        while (IsAttributeNameChar(At(0))) {
            const std::size_t nameStart = i_;
            while (IsAttributeNameChar(At(0))) ++i_;
            const std::string_view name = text_.substr(nameStart, i_ - nameStart);
            SkipWhitespace();
            if (At(0) != '=') return false;
            ++i_;
            SkipWhitespace();
            const char quote = At(0);
            if (quote != '"' && quote != '\'') return false;
            ++i_;
            const char stops[] = {quote, '&', '\0'};
            std::size_t stop = text_.find_first_of(stops, i_);
            Value value{i_, 0, false};
            if (stop != std::string_view::npos && text_[stop] == '&') {
                value = {values_.size(), 0, true};
                values_.append(text_, i_, stop - i_);
                i_ = stop;
                while (At(0) == '&') {
                    if (!Reference(&values_)) return false;
                    stop = text_.find_first_of(stops, i_);
                    const std::size_t end = stop == std::string_view::npos ? text_.size() : stop;
                    values_.append(text_, i_, end - i_);
                    i_ = end;
                }
                value.size = values_.size() - value.start;
            } else {
                i_ = stop == std::string_view::npos ? text_.size() : stop;
                value.size = i_ - value.start;
            }
            if (At(0) != quote) return false;
            ++i_;
            if (!CountNode()) return false;
            tag_.attributes.emplace_back(name, std::string_view());
            spans_.push_back(value);
            SkipWhitespace();
        }
        for (std::size_t k = 0; k < spans_.size(); ++k) {
            const Value& v = spans_[k];
            tag_.attributes[k].second = (v.replaced ? std::string_view(values_) : text_).substr(v.start, v.size);
        }
        return true;
    }

    std::string_view text_;  // up to the first NUL: the reader ends its input there
    XmlVisitor& visitor_;
    XmlLimits limits_;
    std::size_t i_ = 0;
    std::size_t nodes_ = 0;
    XmlStartTag tag_;
    std::string values_;
    std::vector<Value> spans_;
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

const std::string_view* XmlStartTag::Find(std::string_view attribute) const {
    for (const auto& [name, value] : attributes)
        if (name == attribute) return &value;
    return nullptr;
}

bool StreamBoundedXml(std::string_view text, XmlVisitor& visitor, const XmlLimits& limits) {
    return StreamReader(text, visitor, limits).Run();
}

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
