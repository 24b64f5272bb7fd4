#pragma once
// XML and HTML written through libxml2's xmlTextWriter, so that every text and attribute value
// is escaped by the library and the result is always well-formed.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/c_handle.h"

// libxml2's own names for its types, declared here to keep its headers out.
struct _xmlBuffer;      // NOLINT(bugprone-reserved-identifier)
struct _xmlTextWriter;  // NOLINT(bugprone-reserved-identifier)

namespace paydemo::sandbox {

// The text with everything that XML cannot carry (bytes that are not UTF-8, control
// characters other than tab, CR and LF) replaced by U+FFFD.
std::string XmlSafeText(std::string_view text);

// One HTML <input>: the attributes it has, each written only when set. Every form control of
// the pages is written from one of these, so that none forgets its id, its autocomplete or the
// escaping of its value.
struct InputField {
  std::string_view name;
  std::string_view type = {};  // "" is text
  std::string_view id = {};    // what its <label for> names; "" for a control without a label
  std::string_view value = {};
  std::string_view autocomplete = {};
  std::string_view inputmode = {};
  std::string_view min = {};
  int size = 0;       // 0: none
  int maxlength = 0;  // 0: none
  bool required = false;
  bool ariaRequired = false;  // for the forms whose required mark a screen reader does not read
  bool hidden = false;
};

class MarkupWriter {
 public:
  // `xmlDeclaration`: start with <?xml version="1.0" encoding="UTF-8"?> (replies); HTML pages
  // start with their doctype instead, through Raw.
  MarkupWriter(bool xmlDeclaration, bool indent);
  ~MarkupWriter();
  MarkupWriter(const MarkupWriter&) = delete;
  MarkupWriter& operator=(const MarkupWriter&) = delete;

  void Raw(std::string_view markup);  // constant markup of our own only
  void Start(const char* tag);
  void Attribute(const char* name, std::string_view value);
  void Text(std::string_view text);
  void End();      // always a full end tag, "<x></x>" even when empty
  void EndVoid();  // "<input ... />", for HTML's void elements
  void Element(const char* tag, std::string_view text) {
    Start(tag);
    Text(text);
    End();
  }

  void Input(const InputField& field);  // a whole <input ... />

  // The document, or nullopt when libxml2 failed at any step.
  std::optional<std::string> Finish();

 private:
  void Check(int rc) {
    if (rc < 0) failed_ = true;
  }
  // libxml2's own free functions, reached through these so that this header needs none of
  // libxml2's.
  static void FreeBuffer(_xmlBuffer* buffer);
  static void FreeWriter(_xmlTextWriter* writer);
  Owned<_xmlBuffer, FreeBuffer> buffer_;
  Owned<_xmlTextWriter, FreeWriter> writer_;
  bool failed_ = false;
  bool finished_ = false;
};

}  // namespace paydemo::sandbox
