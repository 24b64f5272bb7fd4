#pragma once
// Reads one reply document of the service.

#include <memory>
#include <string>
#include <string_view>

#include "core/post_form.h"

namespace paydemo {

// Replies carry no attributes at all; this leaves room for namespace declarations and the like.
inline constexpr std::size_t kMaxAttributesPerElement = 64;

class ReplyReader {
 public:
  ReplyReader();
  ~ReplyReader();
  ReplyReader(const ReplyReader&) = delete;
  ReplyReader& operator=(const ReplyReader&) = delete;

  // Loads what PostForm returned. True only for a well-formed XML document from an exchange
  // that did not fail. No DTD is loaded, no entity beyond the predefined five is expanded,
  // nothing is fetched, and an element with more than kMaxAttributesPerElement attributes is
  // refused before parsing (the parser checks attributes for duplicates pairwise).
  bool Load(const PostResult& reply);
  // The same for the body of an exchange that did not fail.
  bool Load(const std::string& body) { return Load(PostResult{body, false}); }

  // After a failed Load: "Cannot Load XML Response:" followed, when the exchange failed, by the
  // description of its "E*<kind>:<n>:<description>" text, and by nothing otherwise.
  const std::string& FailureText() const { return failureText_; }

  // The text content of the first element (document order) that the absolute path
  // ("/reply/response") reaches, nested text included, with surrounding XML white space
  // removed; "" when the path reaches nothing or nothing is loaded.
  std::string NodeText(std::string_view path) const;

 private:
  struct Document;
  std::unique_ptr<Document> doc_;
  std::string failureText_;
};

// What every caller reads first of a reply: its response word and description. When the text
// does not load, `loaded` is false, `response` is "" and `description` is the failure text.
struct ReplyHeadline {
  bool loaded = false;
  std::string response;
  std::string description;
};

// Loads `reply` into `reader`, which the caller may go on reading, and reads the headline.
ReplyHeadline ReadHeadline(ReplyReader& reader, const PostResult& reply);
// The same for a caller that needs nothing more of the reply: the reader is released at once.
ReplyHeadline ReadHeadline(const PostResult& reply);

}  // namespace paydemo
