/*
 * Turns UTF-8 text into form-encoded ASCII in a given ANSI code page, and turns such text back
 * into bytes or UTF-8. Encoding passes ASCII through directly and takes each non-ASCII run through
 * UTF-16, because the code page is looked up by UTF-16 unit. Decoding first undoes the escapes
 * into raw bytes and only then converts them, since one character may span several escapes. Whole
 * forms are split at their separators before names and values are decoded, so an escaped "&" or
 * "=" stays data.
 */
#include "core/form_encode.h"

#include <algorithm>

#include "core/plain_text.h"
#include "core/text_convert.h"

namespace paydemo {

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

void AppendByte(unsigned byte, std::string& out) {
  out += '%';
  out += kHexDigits[(byte >> 4) & 0x0F];
  out += kHexDigits[byte & 0x0F];
}

// Every byte of the character goes out, lead byte first: the service reads the value back in
// the same code page, and a trail byte alone reads as another character.
void AppendEscaped(std::uint16_t code, std::string& out) {
  // A code above 0xFF takes two escapes: 0x82A0 becomes "%82%A0", while 0x41 becomes just "%41".
  if (code > 0xFF) AppendByte(code >> 8, out);
  AppendByte(code & 0xFF, out);
}

// A run of non-ASCII UTF-8 as UTF-16LE code units; invalid bytes come out as U+FFFD.
void AppendUtf16Units(std::string_view utf8, std::u16string& units) {
  // One descriptor per thread keeps FormEncode reentrant without opening iconv per value.
  thread_local const detail::IconvHandle toUtf16("UTF-16LE", "UTF-8");
  if (!toUtf16.valid()) {
    // One U+FFFD stands for each byte, not each character, so a three-byte character yields three.
    units.append(utf8.size(), u'\uFFFD');  // no converter at all: nothing here can be read
    return;
  }
  std::string bytes;  // UTF-16LE
  // The replacement is U+FFFD already in the target's byte order, low byte first.
  detail::AppendConverted(toUtf16, utf8, std::string_view("\xFD\xFF", 2), bytes);
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    // The low byte comes first: 0x42 0x30 gives U+3042.
    units += static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                   static_cast<unsigned char>(bytes[i + 1]) << 8);
  }
}

}  // namespace

std::string FormEncode(std::string_view value, const AnsiCodePage& codePage) {
  std::string out;
  out.reserve(value.size() * 3);
  std::u16string units;
  std::size_t i = 0;
  while (i < value.size()) {
    const auto c = static_cast<unsigned char>(value[i]);
    if (c < 0x80) {
      if (c == ' ') {
        out += '+';
      } else if (IsAsciiAlphanumeric(value[i])) {
        out += static_cast<char>(c);
      } else {
        AppendEscaped(codePage.Code(c), out);
      }
      ++i;
      continue;
    }
    // Lead and continuation bytes are all 0x80 or above, so taking the whole run never cuts a
    // valid character in two.
    std::size_t end = i;
    while (end < value.size() && static_cast<unsigned char>(value[end]) >= 0x80) ++end;
    units.clear();
    AppendUtf16Units(value.substr(i, end - i), units);
    // A character above U+FFFF arrives as two surrogates, and each is looked up and escaped
    // separately.
    for (char16_t unit : units) AppendEscaped(codePage.Code(unit), out);
    i = end;
  }
  return out;
}

std::string FormDecode(std::string_view encoded, const AnsiCodePage& codePage) {
  return codePage.ToUtf8(FormDecode(encoded));
}

std::string FormDecode(std::string_view encoded) {
  std::string bytes;
  bytes.reserve(encoded.size());
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    const char c = encoded[i];
    if (c == '+') {
      // A "%" without two hex digits after it is kept literally: "%4" stays "%4", while "%41"
      // becomes "A".
      bytes += ' ';
    } else if (c == '%' && i + 2 < encoded.size() && HexDigitValue(encoded[i + 1]) >= 0 &&
               HexDigitValue(encoded[i + 2]) >= 0) {
      bytes +=
          static_cast<char>(HexDigitValue(encoded[i + 1]) << 4 | HexDigitValue(encoded[i + 2]));
      i += 2;
    } else {
      bytes += c;
    }
  }
  return bytes;
}

std::string FormDecode(std::string_view encoded, const AnsiCodePage* codePage) {
  std::string bytes = FormDecode(encoded);
  // Without a code page the caller gets the raw bytes, whatever their encoding.
  if (!codePage || std::all_of(bytes.begin(), bytes.end(),
                               [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return bytes;
  }
  return codePage->ToUtf8(bytes);
}

// The views point into the caller's text, which must outlive them. "a=1&&b" gives ("a", "1") and
// ("b", "").
std::vector<std::pair<std::string_view, std::string_view>> SplitFormPairs(std::string_view form) {
  std::vector<std::pair<std::string_view, std::string_view>> pairs;
  while (!form.empty()) {
    const std::size_t amp = form.find('&');
    const std::string_view pair = form.substr(0, amp);
    form.remove_prefix(amp == std::string_view::npos ? form.size() : amp + 1);
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    // Only the first "=" separates, so "a=b=c" gives the value "b=c".
    pairs.emplace_back(pair.substr(0, eq),
                       eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
  }
  return pairs;
}

std::vector<std::pair<std::string, std::string>> DecodeFormPairs(std::string_view form,
                                                                 const AnsiCodePage* codePage) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& [name, value] : SplitFormPairs(form)) {
    pairs.emplace_back(FormDecode(name, codePage), FormDecode(value, codePage));
  }
  return pairs;
}

std::multimap<std::string, std::string> DecodeFormFields(std::string_view form,
                                                         const AnsiCodePage* codePage) {
  // Repeated names all survive, in form order among themselves, but different names come out
  // sorted.
  std::multimap<std::string, std::string> fields;
  for (auto& [name, value] : DecodeFormPairs(form, codePage)) {
    fields.emplace(std::move(name), std::move(value));
  }
  return fields;
}

}  // namespace paydemo
