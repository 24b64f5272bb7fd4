#include "core/plain_text.h"

namespace paydemo {

std::string AsciiLowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

std::string AsciiUppered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = AsciiUpper(c);
  return out;
}

std::size_t ReplaceAll(std::string& text, std::string_view what, std::string_view by) {
  if (what.empty()) return 0;
  // Built anew rather than replaced in place, which would move the rest of the text each time.
  std::string out;
  std::size_t count = 0, from = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, from)) {
    out.append(text, from, at - from);
    out += by;
    from = at + what.size();
    ++count;
  }
  if (count == 0) return 0;
  out.append(text, from);
  text = std::move(out);
  return count;
}

}  // namespace paydemo
