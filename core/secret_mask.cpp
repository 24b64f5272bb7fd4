#include "core/secret_mask.h"

#include <libxml/HTMLparser.h>

#include <algorithm>
#include <cstring>

#include "core/form_encode.h"
#include "core/plain_text.h"
#include "core/text_convert.h"

namespace paydemo {
namespace {

constexpr char32_t kRawByte = 0xFFFFFFFF;
constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";

// The byte of "%XY" at `at`, in either case; -1 when there is none.
int PercentByte(std::string_view text, std::size_t at) {
  if (at + 3 > text.size() || text[at] != '%') return -1;
  const int high = HexDigitValue(text[at + 1]), low = HexDigitValue(text[at + 2]);
  return high < 0 || low < 0 ? -1 : high * 16 + low;
}

struct Decoded {
  char32_t codePoint;
  std::size_t length;
};

// An XML or HTML character reference at `at`: numeric ("&#233;", "&#xE9;") or the one name
// `name` that stands for `named` ("&eacute;", "&amp;"); a lookup of every name the HTML table
// has would cost far more at each "&" of a page than the one that can matter.
std::optional<Decoded> CharacterReference(std::string_view text, std::size_t at,
                                          std::string_view name, char32_t named) {
  if (text[at] != '&') return std::nullopt;
  const std::size_t semicolon = text.substr(0, std::min(text.size(), at + 34)).find(';', at + 1);
  if (semicolon == std::string_view::npos || semicolon == at + 1) return std::nullopt;
  const std::string_view body = text.substr(at + 1, semicolon - at - 1);
  Decoded found{0, semicolon + 1 - at};
  if (body[0] == '#') {
    const bool hex = body.size() > 1 && (body[1] == 'x' || body[1] == 'X');
    const std::string_view digits = body.substr(hex ? 2 : 1);
    if (digits.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (const char c : digits) {
      const int d = HexDigitValue(c);
      if (d < 0 || (!hex && d > 9)) return std::nullopt;
      value = value * (hex ? 16 : 10) + static_cast<std::uint32_t>(d);
      if (value > 0x10FFFF) return std::nullopt;
    }
    found.codePoint = value;
  } else if (!name.empty() && body == name) {
    found.codePoint = named;
  } else {
    return std::nullopt;
  }
  return found;
}

// The name of a character's reference in XML or HTML ("amp", "eacute"); "" when it has none.
std::string EntityName(char32_t codePoint) {
  if (codePoint == '\'') return "apos";  // XML's, which the HTML 4 table lacks
  const htmlEntityDesc* entity = htmlEntityValueLookup(static_cast<unsigned int>(codePoint));
  return entity && entity->name ? entity->name : "";
}

// A JSON string escape at `at`: "\u00e9" (a surrogate pair as one character), "\/", "\"".
std::optional<Decoded> JsonEscape(std::string_view text, std::size_t at) {
  if (text[at] != '\\' || at + 1 >= text.size()) return std::nullopt;
  static constexpr std::string_view kShort = "\"\\/bfnrt";
  static constexpr std::string_view kMeant = "\"\\/\b\f\n\r\t";
  if (const std::size_t i = kShort.find(text[at + 1]); i != std::string_view::npos) {
    return Decoded{static_cast<unsigned char>(kMeant[i]), 2};
  }
  const auto unit = [&](std::size_t from) -> int {
    if (from + 6 > text.size() || text[from] != '\\' || text[from + 1] != 'u') return -1;
    int value = 0;
    for (std::size_t i = from + 2; i < from + 6; ++i) {
      const int d = HexDigitValue(text[i]);
      if (d < 0) return -1;
      value = value * 16 + d;
    }
    return value;
  };
  const int first = unit(at);
  if (first < 0) return std::nullopt;
  if (first >= 0xD800 && first < 0xDC00) {
    const int second = unit(at + 6);
    if (second >= 0xDC00 && second < 0xE000) {
      return Decoded{static_cast<char32_t>(0x10000 + ((first - 0xD800) << 10) + (second - 0xDC00)),
                     12};
    }
  }
  return Decoded{static_cast<char32_t>(first), 6};
}

std::u32string CodePointsOf(std::string_view utf8) {
  // Made once a mask: iconv descriptors are not to be shared between threads.
  const detail::IconvHandle toUtf32("UTF-32LE", "UTF-8");
  std::string valid, wide;
  detail::AppendValidUtf8(utf8, valid);
  detail::AppendConverted(toUtf32, valid, std::string_view("\xFD\xFF\0\0", 4), wide);
  std::u32string out(wide.size() / 4, U'\0');
  std::memcpy(out.data(), wide.data(), out.size() * 4);
  return out;
}

std::string Utf8Of(char32_t codePoint) {
  const detail::IconvHandle toUtf8("UTF-8", "UTF-32LE");
  char wide[4];
  std::memcpy(wide, &codePoint, 4);
  std::string out;
  detail::AppendConverted(toUtf8, std::string_view(wide, 4), kReplacementUtf8, out);
  return out;
}

// Appends to `ends` every position after `bytes` spelled from `at`, each byte raw or as "%XY".
void MatchBytes(std::string_view text, std::size_t at, std::string_view bytes,
                std::vector<std::size_t>& ends) {
  if (bytes.empty()) {
    ends.push_back(at);
    return;
  }
  if (at >= text.size()) return;
  const int byte = static_cast<unsigned char>(bytes[0]);
  if (static_cast<unsigned char>(text[at]) == byte) MatchBytes(text, at + 1, bytes.substr(1), ends);
  if (text[at] == '%' && PercentByte(text, at) == byte) {
    MatchBytes(text, at + 3, bytes.substr(1), ends);
  }
}

// Separators allowed inside a card number, by code point.
bool IsCardSeparator(char32_t c) {
  return c == ' ' || c == '-' || c == '.' || c == '/' || c == '_' || c == ',' || c == '*' ||
         c == '+' || c == 0xA0 || c == 0x2007 || c == 0x202F;
}

enum class Kind { kDigit, kSeparator, kOther };
struct Unit {
  Kind kind;
  std::size_t length;
};

// One character of a text as it may stand in a body, a header, an address or a form: raw,
// percent-encoded, a character reference or a JSON escape.
Unit NextUnit(std::string_view text, std::size_t at) {
  const auto classify = [](char32_t c, std::size_t length) {
    if (c >= '0' && c <= '9') return Unit{Kind::kDigit, length};
    return Unit{IsCardSeparator(c) ? Kind::kSeparator : Kind::kOther, length};
  };
  const unsigned char c = static_cast<unsigned char>(text[at]);
  if (const int byte = c == '%' ? PercentByte(text, at) : -1; byte >= 0) {
    // "%C2%A0", the no-break space in UTF-8; "%A0" alone is it in the Windows code pages.
    if (byte == 0xC2 && at + 6 <= text.size() && PercentByte(text, at + 3) == 0xA0) {
      return Unit{Kind::kSeparator, 6};
    }
    return classify(static_cast<char32_t>(byte), 3);
  }
  if (c == '&') {
    if (const auto reference = CharacterReference(text, at, "nbsp", 0xA0)) {
      return classify(reference->codePoint, reference->length);
    }
  }
  if (c == '\\') {
    if (const auto escape = JsonEscape(text, at))
      return classify(escape->codePoint, escape->length);
  }
  if (c >= 0xC2 && c <= 0xF4) {
    // A whole UTF-8 sequence is one character; a no-break space among them is a separator.
    const std::size_t length = c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    bool whole = at + length <= text.size();
    for (std::size_t i = 1; whole && i < length; ++i) {
      whole = (static_cast<unsigned char>(text[at + i]) & 0xC0) == 0x80;
    }
    if (whole) {
      const std::string_view sequence = text.substr(at, length);
      const bool space =
          sequence == "\xC2\xA0" || sequence == "\xE2\x80\x87" || sequence == "\xE2\x80\xAF";
      return Unit{space ? Kind::kSeparator : Kind::kOther, length};
    }
  }
  return classify(c, 1);  // a lone 0xA0 is the code pages' no-break space
}

}  // namespace

SecretMask::SecretMask(const std::vector<std::string>& secrets, const AnsiCodePage& codePage) {
  for (const std::string& secret : secrets) {
    if (secret.empty()) continue;
    const std::u32string typed = CodePointsOf(secret);
    AddSpelling(typed, &codePage);
    // What the service makes of the form: the bytes that FormEncode sent ("?" for a character
    // the code page lacks), read in the code page.
    const std::string sent = FormDecode(FormEncode(secret, codePage));
    const std::u32string decoded = CodePointsOf(codePage.ToUtf8(sent));
    if (decoded != typed) AddSpelling(decoded, &codePage);
    // Those bytes echoed back as they are, and as they read once made valid UTF-8.
    if (sent != secret) {
      Spelling raw;
      for (const char byte : sent) {
        const auto code = static_cast<unsigned char>(byte);
        raw.push_back({code < 0x80 ? char32_t{code} : kRawByte, "", {std::string(1, byte)}});
      }
      spellings_.push_back(std::move(raw));
    }
    std::string landed;
    detail::AppendValidUtf8(sent, landed);
    if (landed != sent) AddSpelling(CodePointsOf(landed), nullptr);
  }
  for (const Spelling& spelling : spellings_) {
    for (const std::string& bytes : spelling.front().bytes) {
      firstByte_[static_cast<unsigned char>(bytes[0])] = true;
    }
  }
  // Where an escape begins, any character may follow.
  for (const char c : {'%', '&', '\\', '+'}) firstByte_[static_cast<unsigned char>(c)] = true;
}

void SecretMask::AddSpelling(const std::u32string& codePoints, const AnsiCodePage* codePage) {
  if (codePoints.empty()) return;
  Spelling spelling;
  for (const char32_t c : codePoints) {
    Char ch{c, EntityName(c), {Utf8Of(c)}};
    if (c >= 0x80) {
      if (codePage && c < 0x10000) {
        const std::uint16_t code = codePage->Code(static_cast<char16_t>(c));
        if (code != '?') {
          std::string bytes;
          if (code > 0xFF) bytes += static_cast<char>(code >> 8);
          bytes += static_cast<char>(code & 0xFF);
          ch.bytes.push_back(bytes);
        }
      }
      ch.bytes.emplace_back(kReplacementUtf8);
    }
    spelling.push_back(std::move(ch));
  }
  spellings_.push_back(std::move(spelling));
}

std::size_t SecretMask::MatchEnd(const Spelling& spelling, std::string_view text, std::size_t at,
                                 std::vector<std::size_t>& open,
                                 std::vector<std::size_t>& next) const {
  // Every position a prefix of the secret can end at: spellings of one character can begin
  // alike ("%" raw, or the start of "%25"), so more than one may stay open.
  open.assign(1, at);
  for (const Char& ch : spelling) {
    next.clear();
    for (const std::size_t from : open) {
      if (from >= text.size()) continue;
      for (const std::string& bytes : ch.bytes) MatchBytes(text, from, bytes, next);
      if (ch.codePoint == kRawByte) continue;
      if (ch.codePoint == ' ' && text[from] == '+') next.push_back(from + 1);
      if (const auto reference = CharacterReference(text, from, ch.entity, ch.codePoint);
          reference && reference->codePoint == ch.codePoint) {
        next.push_back(from + reference->length);
      }
      if (const auto escape = JsonEscape(text, from); escape && escape->codePoint == ch.codePoint) {
        next.push_back(from + escape->length);
      }
    }
    if (next.empty()) return std::string_view::npos;
    std::sort(next.begin(), next.end());
    next.erase(std::unique(next.begin(), next.end()), next.end());
    open.swap(next);
  }
  return open.back();
}

std::string SecretMask::Masked(std::string_view text) const {
  if (spellings_.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::vector<std::size_t> open, next;
  std::size_t at = 0;
  while (at < text.size()) {
    // What cannot begin a match goes over in one piece.
    std::size_t plain = at;
    while (plain < text.size() && !firstByte_[static_cast<unsigned char>(text[plain])]) ++plain;
    out += text.substr(at, plain - at);
    at = plain;
    if (at == text.size()) break;
    std::size_t end = std::string_view::npos;
    for (const Spelling& spelling : spellings_) {
      const std::size_t e = MatchEnd(spelling, text, at, open, next);
      if (e != std::string_view::npos && (end == std::string_view::npos || e > end)) end = e;
    }
    if (end == std::string_view::npos) {
      out += text[at++];
    } else {
      out += kSecretMask;
      at = end;
    }
  }
  return out;
}

std::string MaskFormFields(std::string_view form, const AnsiCodePage* codePage,
                           const FieldReplacement& replacement) {
  std::string out;
  out.reserve(form.size());
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = std::min(form.find('&', start), form.size());
    const std::string_view pair = form.substr(start, end - start);
    const std::size_t eq = pair.find('=');
    std::optional<std::string> value;
    if (eq != std::string_view::npos) {
      value = replacement(FormDecode(pair.substr(0, eq), codePage), pair.substr(eq + 1));
    }
    if (value) {
      out += pair.substr(0, eq + 1);
      out += *value;
    } else {
      out += pair;
    }
    if (end == form.size()) break;
    out += '&';
    start = end + 1;
  }
  return out;
}

bool IsField(std::string_view name, std::string_view field) {
  return AsciiEqualsIgnoringCase(name, field);
}

namespace {

bool MayBeginDigit(char c) { return (c >= '0' && c <= '9') || c == '%' || c == '&' || c == '\\'; }

// The units of `text` from `at` to `end`, digits but the last `keep` of them as "*",
// separators kept, anything else as "*" when `maskOther`.
void AppendMaskedRun(std::string_view text, std::size_t at, std::size_t end, std::size_t digits,
                     bool maskOther, std::string& out) {
  while (at < end) {
    const Unit unit = NextUnit(text, at);
    if (unit.kind == Kind::kDigit) {
      if (digits-- > 4) {
        out += '*';
      } else {
        out += text.substr(at, unit.length);
      }
    } else if (unit.kind == Kind::kSeparator || !maskOther) {
      out += text.substr(at, unit.length);
    } else {
      out += '*';
    }
    at += unit.length;
  }
}

}  // namespace

std::string MaskCardNumber(std::string_view number) {
  std::size_t digits = 0;
  for (std::size_t at = 0; at < number.size();) {
    const Unit unit = NextUnit(number, at);
    digits += unit.kind == Kind::kDigit;
    at += unit.length;
  }
  std::string out;
  AppendMaskedRun(number, 0, number.size(), digits, true, out);
  return out;
}

std::string MaskCardNumbersIn(std::string_view text) {
  constexpr std::size_t kMaxSeparators = 3;
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    // A run begins with a digit, raw or encoded ("%34", "&#52;", "\u0034"): what cannot begin
    // one goes over in one piece.
    std::size_t plain = at;
    while (plain < text.size() && !MayBeginDigit(text[plain])) ++plain;
    out += text.substr(at, plain - at);
    at = plain;
    if (at == text.size()) break;
    Unit unit = NextUnit(text, at);
    if (unit.kind != Kind::kDigit) {
      out += text.substr(at, unit.length);
      at += unit.length;
      continue;
    }
    // The run: digits, with short groups of separators between them; it ends at a digit.
    const std::size_t start = at;
    std::size_t digits = 0, lastDigitEnd = at, separators = 0;
    bool split = false;
    while (at < text.size()) {
      unit = NextUnit(text, at);
      if (unit.kind == Kind::kDigit) {
        ++digits;
        split = split || separators > 0;
        separators = 0;
        lastDigitEnd = at + unit.length;
      } else if (unit.kind != Kind::kSeparator || ++separators > kMaxSeparators) {
        break;
      }
      at += unit.length;
    }
    if (digits >= 12 && (digits <= 19 || split)) {
      AppendMaskedRun(text, start, lastDigitEnd, digits, false, out);
    } else {
      out += text.substr(start, lastDigitEnd - start);
    }
    at = lastDigitEnd;
  }
  return out;
}

}  // namespace paydemo
