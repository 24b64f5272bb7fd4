#pragma once
// Reads one reply document of the service.

#include <memory>
#include <string>
#include <string_view>

namespace paydemo {

class ReplyReader {
 public:
  ReplyReader();
  ~ReplyReader();
  ReplyReader(const ReplyReader&) = delete;
  ReplyReader& operator=(const ReplyReader&) = delete;

  // Loads the text that PostForm returned. True only for a well-formed XML document. No DTD is
  // loaded, no entity beyond the predefined five is expanded and nothing is fetched.
  bool Load(const std::string& replyText);

  // After a failed Load: "Cannot Load XML Response:" followed by the description of the failed
  // exchange when the text was a PostForm error text ("E*...:<n>:<description>"), and by
  // nothing otherwise.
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

// Loads `replyText` into `reader`, which the caller may go on reading, and reads the headline.
ReplyHeadline ReadHeadline(ReplyReader& reader, const std::string& replyText);
// The same for a caller that needs nothing more of the reply: the reader is released at once.
ReplyHeadline ReadHeadline(const std::string& replyText);

}  // namespace paydemo
