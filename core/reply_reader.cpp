#include "core/reply_reader.h"
#include "core/service_protocol.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xpath.h>

#include <cctype>
#include <climits>
#include <cstring>

#include "core/c_handle.h"
#include "core/xml_library.h"

namespace paydemo {

namespace {

constexpr const char* kLoadFailure = "Cannot Load XML Response:";

// xmlFree is a pointer variable, not a function, so it is called through one.
void FreeXmlText(xmlChar* text) { xmlFree(text); }

// Replies never carry a document type. Stopping at one keeps every declared entity, and with it
// entity expansion bombs and external entities, out of reach.
void RefuseDocumentType(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*) {
  auto* ctxt = static_cast<xmlParserCtxt*>(ctx);
  *static_cast<bool*>(ctxt->_private) = true;
  xmlStopParser(ctxt);
}

// The description of a PostForm error text ("E*<kind>:<number>:<description>"), else "".
std::string_view ExchangeErrorDescription(std::string_view text) {
  if (text.substr(0, 2) != "E*") return {};
  const std::size_t first = text.find(':');
  if (first == std::string_view::npos) return {};
  const std::size_t second = text.find(':', first + 1);
  if (second == std::string_view::npos) return {};
  return text.substr(second + 1);
}

// True when some start tag holds more than `limit` attributes. A scan, not a parse: it counts
// the "=" of one tag outside quoted values, and skips comments, CDATA sections, processing
// instructions, declarations and end tags. It only ever refuses a text, never accepts one that
// the parser would not, and it is linear where the parser's duplicate check is quadratic.
bool HasCrowdedStartTag(std::string_view text, std::size_t limit) {
  const auto skipPast = [&](std::size_t from, std::string_view end) {
    const std::size_t at = text.find(end, from);
    return at == std::string_view::npos ? text.size() : at + end.size();
  };
  std::size_t i = 0;
  while ((i = text.find('<', i)) != std::string_view::npos) {
    ++i;
    const std::string_view rest = text.substr(i);
    if (rest.starts_with("!--")) {
      i = skipPast(i + 3, "-->");
    } else if (rest.starts_with("![CDATA[")) {
      i = skipPast(i + 8, "]]>");
    } else if (rest.starts_with("?")) {
      i = skipPast(i + 1, "?>");
    } else if (rest.starts_with("!") || rest.starts_with("/")) {
      i = skipPast(i + 1, ">");
    } else {
      std::size_t count = 0;
      char quote = 0;
      for (; i < text.size(); ++i) {
        const char c = text[i];
        if (quote) {
          if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
          quote = c;
        } else if (c == '=') {
          if (++count > limit) return true;
        } else if (c == '>' || c == '<') {
          break;
        }
      }
    }
  }
  return false;
}

void IgnoreXPathError(void*, xmlError*) {}

bool IsXmlSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// A path of plain element names, such as every path the replies are read with.
bool IsPlainPath(std::string_view path) {
  if (path.size() < 2 || path.front() != '/' || path.back() == '/') return false;
  for (std::size_t i = 0; i < path.size(); ++i) {
    const char c = path[i];
    if (c == '/'
            ? path[i + 1] == '/'
            : !(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.')) {
      return false;
    }
  }
  return true;
}

// The first element (document order) that `rest` ("/b/c", "" for `parent` itself) reaches from
// `parent`, as XPath would find it: a plain name reaches elements of that name in no namespace.
const xmlNode* FirstAlong(const xmlNode* parent, std::string_view rest) {
  if (rest.empty()) return parent;
  rest.remove_prefix(1);
  const std::size_t end = rest.find('/');
  const std::string_view name = rest.substr(0, end);
  const std::string_view after = end == std::string_view::npos ? "" : rest.substr(end);
  for (const xmlNode* child = parent->children; child; child = child->next) {
    const auto* childName = reinterpret_cast<const char*>(child->name);
    if (child->type != XML_ELEMENT_NODE || child->ns ||
        std::strncmp(childName, name.data(), name.size()) != 0 || childName[name.size()] != 0) {
      continue;
    }
    if (const xmlNode* found = FirstAlong(child, after)) return found;
  }
  return nullptr;
}

// An element's text content, nested text included, without surrounding XML white space.
std::string TrimmedContent(const xmlNode* node) {
  Owned<xmlChar, FreeXmlText> content(xmlNodeGetContent(node));
  if (!content) return {};
  std::string_view text(reinterpret_cast<const char*>(content.get()));
  while (!text.empty() && IsXmlSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsXmlSpace(text.back())) text.remove_suffix(1);
  return std::string(text);
}

}  // namespace

struct ReplyReader::Document {
  Owned<xmlDoc, xmlFreeDoc> doc;
};

ReplyReader::ReplyReader() = default;
ReplyReader::~ReplyReader() = default;

bool ReplyReader::Load(const PostResult& reply) {
  doc_.reset();
  failureText_.clear();
  const std::string& replyText = reply.text;
  const auto fail = [&] {
    failureText_ = kLoadFailure;
    if (reply.failed) failureText_ += ExchangeErrorDescription(replyText);
    return false;
  };
  // The text of a failed exchange is PostForm's own, never a document.
  if (reply.failed) return fail();
  if (replyText.size() > static_cast<std::size_t>(INT_MAX)) return fail();
  if (HasCrowdedStartTag(replyText, kMaxAttributesPerElement)) return fail();

  InitXmlLibrary();
  Owned<xmlParserCtxt, xmlFreeParserCtxt> ctxt(xmlNewParserCtxt());
  if (!ctxt) return fail();
  bool sawDocumentType = false;
  ctxt->_private = &sawDocumentType;
  ctxt->sax->internalSubset = RefuseDocumentType;
  // The text is UTF-8 already (the transport decoded it), whatever its declaration says.
  // No DTD loading, no entity substitution, no network, no noise on stderr.
  const int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING |
                      XML_PARSE_IGNORE_ENC | XML_PARSE_NOCDATA;
  Owned<xmlDoc, xmlFreeDoc> doc(xmlCtxtReadMemory(
      ctxt.get(), replyText.data(), static_cast<int>(replyText.size()), nullptr, "UTF-8", options));
  if (!doc || !ctxt->wellFormed || sawDocumentType || !xmlDocGetRootElement(doc.get())) {
    return fail();
  }
  doc_ = std::make_unique<Document>();
  doc_->doc = std::move(doc);
  return true;
}

std::string ReplyReader::NodeText(std::string_view path) const {
  if (!doc_ || path.empty() || path.front() != '/') return {};
  // Walked over the tree rather than evaluated: an XPath context registers XPath's whole function
  // library each time one is made, several times the cost of the walk, and a check's reply is
  // read field by field.
  if (IsPlainPath(path)) {
    const xmlNode* node = FirstAlong(reinterpret_cast<const xmlNode*>(doc_->doc.get()), path);
    return node ? TrimmedContent(node) : std::string();
  }
  Owned<xmlXPathContext, xmlXPathFreeContext> xpath(xmlXPathNewContext(doc_->doc.get()));
  if (!xpath) return {};
  xpath->error = IgnoreXPathError;  // a path that is not one simply reaches nothing
  const std::string expression(path);
  Owned<xmlXPathObject, xmlXPathFreeObject> result(
      xmlXPathEvalExpression(reinterpret_cast<const xmlChar*>(expression.c_str()), xpath.get()));
  if (!result || result->type != XPATH_NODESET || !result->nodesetval) return {};
  // Node sets come back in document order; values live only in elements.
  const xmlNodeSet* nodes = result->nodesetval;
  for (int i = 0; i < nodes->nodeNr; ++i) {
    xmlNode* node = nodes->nodeTab[i];
    if (node->type != XML_ELEMENT_NODE) continue;
    return TrimmedContent(node);
  }
  return {};
}

ReplyHeadline ReadHeadline(ReplyReader& reader, const PostResult& reply) {
  if (!reader.Load(reply)) return {false, {}, reader.FailureText()};
  return {true, reader.NodeText(ServiceReply::response),
          reader.NodeText(ServiceReply::description)};
}

ReplyHeadline ReadHeadline(const PostResult& reply) {
  ReplyReader reader;
  return ReadHeadline(reader, reply);
}

}  // namespace paydemo
