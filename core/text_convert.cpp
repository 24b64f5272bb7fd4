#include "core/text_convert.h"

#include <cerrno>
#include <memory>
#include <string>
#include <unordered_map>

#include "core/plain_text.h"

namespace paydemo::detail {

void AppendConverted(const IconvHandle& cd, std::string_view bytes, std::string_view replacement,
                     std::string& out) {
  char buffer[4096];
  char* in = const_cast<char*>(bytes.data());  // iconv's signature; the input is not written
  std::size_t inLeft = bytes.size();
  cd.Reset();
  while (inLeft > 0) {
    char* outPtr = buffer;
    std::size_t outLeft = sizeof buffer;
    const std::size_t rc = iconv(cd.get(), &in, &inLeft, &outPtr, &outLeft);
    const int error = errno;
    out.append(buffer, static_cast<std::size_t>(outPtr - buffer));
    if (rc != static_cast<std::size_t>(-1) || error == E2BIG) continue;
    // EILSEQ or EINVAL: one replacement for the offending byte, then carry on after it.
    out += replacement;
    ++in;
    --inLeft;
    cd.Reset();
  }
  // Flush a stateful encoding's pending output.
  char* outPtr = buffer;
  std::size_t outLeft = sizeof buffer;
  iconv(cd.get(), nullptr, nullptr, &outPtr, &outLeft);
  out.append(buffer, static_cast<std::size_t>(outPtr - buffer));
}

void AppendAsUtf8(const IconvHandle& cd, std::string_view bytes, std::string& out) {
  AppendConverted(cd, bytes, "\xEF\xBF\xBD", out);
}

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool IsNoncharacter(char32_t c) { return (c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE; }

bool IsUtf8Name(const char* charset) {
  std::string name;
  for (const char* p = charset; *p; ++p) {
    if (*p != '-' && *p != '_') name += AsciiUpper(*p);
  }
  return name == "UTF8";
}

// The descriptor from `charset` to UTF-8 for this thread, or nullptr when iconv does not know
// the charset. Opening one looks the converter up by name, which costs more than converting a
// request's few fields, so each is opened once per thread (a descriptor carries conversion
// state and is not shared across threads). Names come from outside (a reply's Content-Type),
// so a thread keeps at most a few, unknown ones included.
const IconvHandle* ToUtf8Descriptor(const char* charset) {
  constexpr std::size_t kMaxOpen = 16;
  thread_local std::unordered_map<std::string, std::unique_ptr<IconvHandle>> open;
  auto it = open.find(charset);
  if (it == open.end()) {
    if (open.size() >= kMaxOpen) open.clear();
    it = open.emplace(charset, std::make_unique<IconvHandle>("UTF-8", charset)).first;
  }
  return it->second->valid() ? it->second.get() : nullptr;
}

}  // namespace

void AppendValidUtf8(std::string_view bytes, std::string& out) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  out.reserve(out.size() + n);
  while (i < n) {
    const unsigned char lead = byte(i);
    if (lead < 0x80) {
      out += static_cast<char>(lead);
      ++i;
      continue;
    }
    // Length and the range of the second byte (which rules out overlong forms, surrogates and
    // code points above U+10FFFF); every later byte is 80..BF.
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    }
    if (length == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t taken = 1;
    char32_t code = lead & (0xFF >> (length + 1));
    while (taken < length && i + taken < n) {
      const unsigned char next = byte(i + taken);
      const bool fits = taken == 1 ? next >= low && next <= high : next >= 0x80 && next <= 0xBF;
      if (!fits) break;
      code = (code << 6) | (next & 0x3F);
      ++taken;
    }
    if (taken < length || IsNoncharacter(code)) {
      out += kReplacement;  // the maximal subpart: the bytes that could have begun a character
    } else {
      out.append(bytes.substr(i, length));
    }
    i += taken;
  }
}

bool ConvertToUtf8(std::string_view bytes, const char* charset, std::string& out) {
  if (IsUtf8Name(charset)) {
    AppendValidUtf8(bytes, out);
    return true;
  }
  const IconvHandle* cd = ToUtf8Descriptor(charset);
  if (!cd) return false;
  // iconv's UTF-8 output is checked as well: some converters pass noncharacters through.
  std::string converted;
  AppendAsUtf8(*cd, bytes, converted);
  AppendValidUtf8(converted, out);
  return true;
}

}  // namespace paydemo::detail
