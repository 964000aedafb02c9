#include "foundation/files/XMLParser.h"

#include <libxml/entities.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

namespace Vel {
namespace {

std::once_flag g_libxmlInit;

void EnsureLibxml() {
    std::call_once(g_libxmlInit, [] { xmlInitParser(); });
}

// No NOENT (entities stay references, and external ones are never read) and no HUGE (the
// depth and size limits stay on).
constexpr int kParseOptions = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;

// How deep entities may refer to entities (libxml2's own limit without HUGE).
constexpr int kMaxEntityDepth = 40;

void IgnoreXPathError(void*, xmlErrorPtr) {}

// The entity a reference stands for when it is one whose text we take: declared in the
// document itself, or predefined. Null for any other (an external one, an undeclared one).
const xmlEntity* TextEntity(xmlDoc* doc, const xmlNode* reference) {
    const xmlEntity* entity = xmlGetDocEntity(doc, reference->name);
    if (!entity) return nullptr;
    return entity->etype == XML_INTERNAL_GENERAL_ENTITY || entity->etype == XML_INTERNAL_PREDEFINED_ENTITY ? entity
                                                                                                           : nullptr;
}

// The text of a node list: its text and CDATA nodes, and references replaced by their
// entity's text, in turn. Elements in an entity's text add nothing.
void AppendListText(xmlDoc* doc, const xmlNode* list, std::string& out, int depth) {
    for (const xmlNode* n = list; n; n = n->next) {
        if ((n->type == XML_TEXT_NODE || n->type == XML_CDATA_SECTION_NODE) && n->content) {
            out += reinterpret_cast<const char*>(n->content);
        } else if (n->type == XML_ENTITY_REF_NODE && depth < kMaxEntityDepth) {
            const xmlEntity* entity = TextEntity(doc, n);
            if (!entity) continue;
            if (entity->etype == XML_INTERNAL_PREDEFINED_ENTITY) {
                if (entity->content) out += reinterpret_cast<const char*>(entity->content);
            } else {
                AppendListText(doc, entity->children, out, depth + 1);
            }
        }
    }
}

// Measures the text that the document's references stand for, each entity once; over the
// limit (or too deep, or a loop) it stops and says so.
class EntityTextMeter {
public:
    explicit EntityTextMeter(xmlDoc* doc) : doc_(doc) {}

    bool Over() const noexcept { return over_; }

    // Adds the text of the references in a node list (not of its text nodes).
    void AddReferences(const xmlNode* list) {
        for (const xmlNode* n = list; n && !over_; n = n->next)
            if (n->type == XML_ENTITY_REF_NODE) Add(EntityText(TextEntity(doc_, n), 0));
    }

private:
    void Add(std::size_t n) {
        if (n > kMaxXmlEntityText - total_)
            over_ = true;
        else
            total_ += n;
    }

    std::size_t EntityText(const xmlEntity* entity, int depth) {
        if (!entity || over_) return 0;
        if (entity->etype == XML_INTERNAL_PREDEFINED_ENTITY)
            return entity->content ? std::strlen(reinterpret_cast<const char*>(entity->content)) : 0;
        if (const auto known = sizes_.find(entity); known != sizes_.end()) return known->second;
        if (depth >= kMaxEntityDepth || !open_.insert(entity).second) {
            over_ = true;
            return 0;
        }
        std::size_t size = 0;
        for (const xmlNode* n = entity->children; n && !over_; n = n->next) {
            std::size_t part = 0;
            if ((n->type == XML_TEXT_NODE || n->type == XML_CDATA_SECTION_NODE) && n->content)
                part = std::strlen(reinterpret_cast<const char*>(n->content));
            else if (n->type == XML_ENTITY_REF_NODE)
                part = EntityText(TextEntity(doc_, n), depth + 1);
            if (part > kMaxXmlEntityText - size)
                over_ = true;
            else
                size += part;
        }
        open_.erase(entity);
        sizes_[entity] = size;
        return size;
    }

    xmlDoc* doc_;
    std::map<const xmlEntity*, std::size_t> sizes_;
    std::set<const xmlEntity*> open_;
    std::size_t total_ = 0;
    bool over_ = false;
};

// True when all the references of the document stand for no more than kMaxXmlEntityText of
// text together. The elements are walked without recursion (a reference's children are its
// entity, never walked into).
bool EntityTextWithinBound(xmlDoc* doc) {
    EntityTextMeter meter(doc);
    const xmlNode* node = doc->children;
    while (node && !meter.Over()) {
        const bool element = node->type == XML_ELEMENT_NODE;
        if (element) {
            meter.AddReferences(node->children);
            for (const xmlAttr* a = node->properties; a; a = a->next) meter.AddReferences(a->children);
        }
        if (element && node->children) {
            node = node->children;
            continue;
        }
        while (node && !node->next) {
            node = node->parent;
            if (node == reinterpret_cast<const xmlNode*>(doc)) node = nullptr;
        }
        if (node) node = node->next;
    }
    return !meter.Over();
}

}  // namespace

// ---- XMLParser --------------------------------------------------------------------------

XMLParser::XMLParser(std::string_view text) {
    FreeDocument();
    EnsureLibxml();
    if (text.empty() || text.size() > static_cast<std::size_t>(INT_MAX)) return;
    document_ = xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr, kParseOptions);
    if (document_ && !EntityTextWithinBound(document_)) FreeDocument();
}

XMLParser::~XMLParser() {
    if (document_) xmlFreeDoc(document_);
    document_ = nullptr;
    namespaces_.clear();
}

void XMLParser::FreeDocument() {
    if (document_) xmlFreeDoc(document_);
    document_ = nullptr;
}

XMLNode XMLParser::GetRootNode() const {
    if (!document_) return {};
    return XMLNode(this, xmlDocGetRootElement(document_));
}

void XMLParser::AddNamespace(std::string prefix, std::string uri) {
    namespaces_.emplace_back(std::move(prefix), std::move(uri));
}

// ---- XMLNode ----------------------------------------------------------------------------

XPathResult XMLNode::Select(const std::string& expression) const {
    if (!node_ || !parser_ || !parser_->document_) return {};
    std::shared_ptr<xmlXPathContext> context(xmlXPathNewContext(parser_->document_), xmlXPathFreeContext);
    if (!context) return {};
    context->node = node_;
    context->error = IgnoreXPathError;
    for (const auto& [prefix, uri] : parser_->namespaces_)
        xmlXPathRegisterNs(context.get(), reinterpret_cast<const xmlChar*>(prefix.c_str()),
                           reinterpret_cast<const xmlChar*>(uri.c_str()));
    std::shared_ptr<xmlXPathObject> object(
        xmlXPathEvalExpression(reinterpret_cast<const xmlChar*>(expression.c_str()), context.get()),
        xmlXPathFreeObject);
    if (!object) return {};
    return XPathResult(parser_, node_, std::move(context), std::move(object));
}

std::string XMLNode::GetText() const {
    std::string text;
    if (!node_ || !parser_ || !parser_->document_) return text;
    AppendListText(parser_->document_, node_->children, text, 0);
    return text;
}

// ---- XPathResult ------------------------------------------------------------------------

XPathResult::XPathResult(const XMLParser* parser, xmlNode* /*context*/, std::shared_ptr<xmlXPathContext> xpath,
                         std::shared_ptr<xmlXPathObject> object)
    : parser_(parser), xpath_(std::move(xpath)), object_(std::move(object)) {}

std::size_t XPathResult::GetCount() const {
    if (!object_ || object_->type != XPATH_NODESET || !object_->nodesetval) return 0;
    return static_cast<std::size_t>(std::max(object_->nodesetval->nodeNr, 0));
}

XMLNode XPathResult::GetNode(std::size_t index) const {
    if (index >= GetCount()) return {};
    xmlNode* node = object_->nodesetval->nodeTab[index];
    if (!node || (node->type != XML_ELEMENT_NODE && node->type != XML_ATTRIBUTE_NODE)) return {};
    return XMLNode(parser_, node);
}

}  // namespace Vel
