#include "sandbox/pages/markup_writer.h"

#include <libxml/chvalid.h>
#include <libxml/xmlstring.h>
#include <libxml/xmlwriter.h>

#include "core/xml_library.h"

namespace paydemo::sandbox {
namespace {

const xmlChar* X(const char* text) { return reinterpret_cast<const xmlChar*>(text); }

// Pages are written on several io threads at once.
xmlBuffer* NewBuffer() {
  InitXmlLibrary();
  return xmlBufferCreate();
}

}  // namespace

std::string XmlSafeText(std::string_view text) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string safe;
  safe.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    // xmlGetUTF8Char reads at most `len` bytes and never past them.
    int len = static_cast<int>(std::min<std::size_t>(text.size() - i, 4));
    // `len` works both ways: the bytes available going in, the length of the character coming out.
    const int c = xmlGetUTF8Char(reinterpret_cast<const unsigned char*>(text.data() + i), &len);
    if (c < 0 || len <= 0) {
      safe += kReplacement;
      // Skips a single byte, so that a good character right after a broken sequence survives: the
      // bytes C3 41 give U+FFFD and then "A".
      ++i;
      continue;
    }
    // NUL is not an XML character either and is replaced here, which is why Attribute and Text can
    // pass the result on as a C string without cutting it short.
    if (xmlIsCharQ(c)) {
      safe.append(text.substr(i, static_cast<std::size_t>(len)));
    } else {
      safe += kReplacement;
    }
    i += static_cast<std::size_t>(len);
  }
  return safe;
}

void MarkupWriter::FreeBuffer(_xmlBuffer* buffer) { xmlBufferFree(buffer); }
void MarkupWriter::FreeWriter(_xmlTextWriter* writer) { xmlFreeTextWriter(writer); }

MarkupWriter::MarkupWriter(bool xmlDeclaration, bool indent) : buffer_(NewBuffer()) {
  // The writer sends its output into buffer_, which has to outlive it; members are destroyed in
  // reverse order of declaration, so the writer goes first.
  if (buffer_) writer_.reset(xmlNewTextWriterMemory(buffer_.get(), 0));
  if (!writer_) {
    failed_ = true;
    return;
  }
  if (indent) {
    Check(xmlTextWriterSetIndent(writer_.get(), 1));
    Check(xmlTextWriterSetIndentString(writer_.get(), X("  ")));
  }
  if (xmlDeclaration) Check(xmlTextWriterStartDocument(writer_.get(), "1.0", "UTF-8", nullptr));
}

MarkupWriter::~MarkupWriter() = default;

void MarkupWriter::Raw(std::string_view markup) {
  if (failed_) return;
  Check(xmlTextWriterWriteRawLen(writer_.get(), reinterpret_cast<const xmlChar*>(markup.data()),
                                 static_cast<int>(markup.size())));
}

void MarkupWriter::Start(const char* tag) {
  if (failed_) return;
  Check(xmlTextWriterStartElement(writer_.get(), X(tag)));
}

void MarkupWriter::Attribute(const char* name, std::string_view value) {
  if (failed_) return;
  const std::string safe = XmlSafeText(value);
  Check(xmlTextWriterWriteAttribute(writer_.get(), X(name), X(safe.c_str())));
}

void MarkupWriter::Text(std::string_view text) {
  if (failed_ || text.empty()) return;
  const std::string safe = XmlSafeText(text);
  Check(xmlTextWriterWriteString(writer_.get(), X(safe.c_str())));
}

void MarkupWriter::End() {
  if (failed_) return;
  Check(xmlTextWriterFullEndElement(writer_.get()));
}

void MarkupWriter::EndVoid() {
  if (failed_) return;
  Check(xmlTextWriterEndElement(writer_.get()));
}

void MarkupWriter::Input(const InputField& f) {
  Start("input");
  const auto attribute = [&](const char* name, std::string_view value) {
    if (!value.empty()) Attribute(name, value);
  };
  attribute("id", f.id);
  attribute("type", f.type);
  attribute("name", f.name);
  attribute("value", f.value);
  attribute("autocomplete", f.autocomplete);
  attribute("inputmode", f.inputmode);
  attribute("min", f.min);
  if (f.size > 0) Attribute("size", std::to_string(f.size));
  if (f.maxlength > 0) Attribute("maxlength", std::to_string(f.maxlength));
  if (f.required) Attribute("required", "required");
  if (f.ariaRequired) Attribute("aria-required", "true");
  if (f.hidden) Attribute("hidden", "hidden");
  EndVoid();
}

// Ending the document closes elements still open, and the flush moves what the writer holds back
// into the buffer before its content is read. finished_ keeps a repeated call from ending the
// document twice; it just copies the buffer again.
std::optional<std::string> MarkupWriter::Finish() {
  if (!failed_ && !finished_) {
    Check(xmlTextWriterEndDocument(writer_.get()));
    Check(xmlTextWriterFlush(writer_.get()));
    finished_ = true;
  }
  if (failed_) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(xmlBufferContent(buffer_.get())),
                     static_cast<std::size_t>(xmlBufferLength(buffer_.get())));
}

}  // namespace paydemo::sandbox
