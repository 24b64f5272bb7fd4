#include "core/secret_mask.h"

#include <hs/hs.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <exception>
#include <initializer_list>
#include <mutex>
#include <stdexcept>
#include <type_traits>

#include "core/form_encode.h"
#include "core/literal_sieve.h"
#include "core/plain_text.h"
#include "core/text_convert.h"

namespace paydemo {
namespace {

constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";
constexpr char32_t kReplacement = 0xFFFD;

// ---------------------------------------------------------------------------------------------
// A text as a decoder reads it: the bytes it decodes to, and for each of them the bytes of the
// text it came from, so that what is found in the decoded text can be masked where it stands.

struct Span {
  std::uint32_t begin, end;  // [begin, end) of the source
};

// Without kSpans, only the bytes: what the search needs to learn whether there is anything to
// mask at all, at a fraction of the cost.
template <bool kSpans>
struct DecodedBytes {
  std::string bytes;
  std::vector<Span> spans;  // one per decoded byte

  void Clear() {
    bytes.clear();
    spans.clear();
  }
  void Push(char byte, Span span) {
    bytes.push_back(byte);
    if constexpr (kSpans) spans.push_back(span);
  }
  // Source bytes [from, to) that decode to themselves.
  void PushRun(std::string_view source, std::size_t from, std::size_t to) {
    bytes.append(source.substr(from, to - from));
    if constexpr (kSpans) {
      const std::size_t at = spans.size();
      spans.resize(at + (to - from));
      Span* out = spans.data() + at;
      for (auto i = static_cast<std::uint32_t>(from); i < to; ++i) *out++ = {i, i + 1};
    }
  }
  // Bytes [from, to) of `in`, which decode to themselves.
  void PushFrom(const DecodedBytes& in, std::size_t from, std::size_t to) {
    bytes.append(std::string_view(in.bytes).substr(from, to - from));
    if constexpr (kSpans) {
      spans.insert(spans.end(), in.spans.begin() + static_cast<std::ptrdiff_t>(from),
                   in.spans.begin() + static_cast<std::ptrdiff_t>(to));
    }
  }
  // A decoded "+" reads as a space, as one sent raw does.
  void PushCodePoint(char32_t c, Span span) {
    if (c == '+') c = ' ';
    if (c > 0x10FFFF || (c >= 0xD800 && c < 0xE000)) c = kReplacement;
    std::array<std::uint8_t, 4> utf8{};
    std::int32_t length = 0;
    U8_APPEND_UNSAFE(utf8.data(), length, static_cast<UChar32>(c));
    for (std::int32_t i = 0; i < length; ++i) Push(static_cast<char>(utf8[i]), span);
  }
  // Where the decoded bytes [from, to) came from, or an empty span without kSpans.
  Span SourceOf(std::size_t from, std::size_t to) const {
    if constexpr (kSpans) return {spans[from].begin, spans[to - 1].end};
    return {0, 0};
  }
};
using DecodedText = DecodedBytes<true>;

// Where the next of `bytes` is in `text` from `from`, or text.size().
std::size_t NextOf(std::string_view text, std::size_t from, std::initializer_list<char> bytes) {
  std::size_t next = text.size();
  for (const char byte : bytes) {
    if (from >= next) break;
    const void* found = std::memchr(text.data() + from, byte, next - from);
    if (found) next = static_cast<std::size_t>(static_cast<const char*>(found) - text.data());
  }
  return next;
}

bool IsHexDigit(char c) { return HexDigitValue(c) >= 0; }

// "%XY" decoded again and again until nothing changes, as a server that decodes a value a second
// time does ("%2532" -> "%32" -> "2", "%%34%31" -> "%41" -> "A"), and "+" as a space. Each
// decoded byte is put back where it can take part in the next "%XY": a reduction on the end of
// what was decoded so far reaches the same fixed point as whole passes, in one pass.
template <bool kSpans>
void PercentDecode(std::string_view text, DecodedBytes<kSpans>& out) {
  out.Clear();
  for (std::size_t i = 0; i < text.size();) {
    // Bytes that neither are nor can complete a "%XY" go over in one piece.
    const std::size_t n = out.bytes.size();
    const bool open = (n >= 1 && out.bytes[n - 1] == '%') || (n >= 2 && out.bytes[n - 2] == '%');
    if (!open && text[i] != '%' && text[i] != '+') {
      const std::size_t next = NextOf(text, i, {'%', '+'});
      out.PushRun(text, i, next);
      i = next;
      continue;
    }
    const auto at = static_cast<std::uint32_t>(i);
    out.Push(text[i] == '+' ? ' ' : text[i], {at, at + 1});
    ++i;
    for (std::size_t m = out.bytes.size();
         m >= 3 && out.bytes[m - 3] == '%' && IsHexDigit(out.bytes[m - 2]) &&
         IsHexDigit(out.bytes[m - 1]);
         m = out.bytes.size()) {
      const int value = HexDigitValue(out.bytes[m - 2]) * 16 + HexDigitValue(out.bytes[m - 1]);
      const Span span = out.SourceOf(m - 3, m);
      out.bytes.resize(m - 3);
      if constexpr (kSpans) out.spans.resize(m - 3);
      out.Push(value == '+' ? ' ' : static_cast<char>(value), span);
    }
  }
}

struct HtmlEntity {
  std::string_view name;  // without the "&", with the ";" where the table has one
  char32_t first, second;
};
constexpr HtmlEntity kHtmlEntities[] = {
#include "html_entities.inc"
};
constexpr std::size_t kLongestEntityName = 32;  // "CounterClockwiseContourIntegral;"
// The longest of the old names that need no ";", which bounds the prefixes worth looking up.
constexpr std::size_t kLongestBareName = [] {
  std::size_t longest = 0;
  for (const HtmlEntity& entity : kHtmlEntities) {
    if (!entity.name.ends_with(';')) longest = std::max(longest, entity.name.size());
  }
  return longest;
}();

// Names are looked up for nearly every "&" of a text, so in a table of their own: open
// addressing over one array, a short inline hash, no node to chase.
std::uint32_t NameHash(std::string_view name) {
  std::uint32_t hash = 2166136261u;  // FNV-1a
  for (const char c : name) hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
  return hash;
}

constexpr std::size_t kEntitySlots = 8192;  // a power of two, over three times the names
static_assert(std::size(kHtmlEntities) * 3 < kEntitySlots);

const HtmlEntity* FindEntity(std::string_view name) {
  static const std::array<const HtmlEntity*, kEntitySlots> slots = [] {
    std::array<const HtmlEntity*, kEntitySlots> table{};
    for (const HtmlEntity& entity : kHtmlEntities) {
      std::size_t at = NameHash(entity.name) & (kEntitySlots - 1);
      while (table[at] && table[at]->name != entity.name) at = (at + 1) & (kEntitySlots - 1);
      if (!table[at]) table[at] = &entity;
    }
    return table;
  }();
  for (std::size_t at = NameHash(name) & (kEntitySlots - 1); slots[at];
       at = (at + 1) & (kEntitySlots - 1)) {
    if (slots[at]->name == name) return slots[at];
  }
  return nullptr;
}

// What a numeric reference to 128..159 stands for in HTML: the character of that byte in
// Windows-1252, where it has one.
const std::array<char32_t, 32>& C1Replacements() {
  static const std::array<char32_t, 32> table = [] {
    std::array<char32_t, 32> t{};
    const detail::IconvHandle toUtf32("UTF-32LE", "CP1252");
    for (std::size_t i = 0; i < t.size(); ++i) {
      const char byte = static_cast<char>(0x80 + i);
      std::string wide;
      detail::AppendConverted(toUtf32, std::string_view(&byte, 1), {}, wide);
      t[i] = static_cast<char32_t>(0x80 + i);
      if (wide.size() == 4) {
        t[i] = static_cast<char32_t>(static_cast<unsigned char>(wide[0]) |
                                     static_cast<unsigned char>(wide[1]) << 8 |
                                     static_cast<unsigned char>(wide[2]) << 16);
      }
    }
    return t;
  }();
  return table;
}

struct Reference {
  std::size_t length = 0;  // in the text read, from the "&" or "\"
  char32_t first = 0, second = 0;
};

// An HTML character reference at `at` (a "&"), by HTML's rules for reading one: "&#" and
// decimal digits or "&#x" and hex digits, any number of them, the ";" optional; or the longest
// name in HTML's table that the text begins with, which for the old names needs no ";".
std::optional<Reference> HtmlReference(std::string_view text, std::size_t at) {
  std::size_t i = at + 1;
  if (i < text.size() && text[i] == '#') {
    ++i;
    const bool hex = i < text.size() && (text[i] == 'x' || text[i] == 'X');
    if (hex) ++i;
    const std::size_t digitsFrom = i;
    std::uint32_t value = 0;
    for (; i < text.size(); ++i) {
      const int d = HexDigitValue(text[i]);
      if (d < 0 || (!hex && d > 9)) break;
      value = std::min<std::uint32_t>(value * (hex ? 16 : 10) + static_cast<std::uint32_t>(d),
                                      0x110000);
    }
    if (i == digitsFrom) return std::nullopt;
    if (i < text.size() && text[i] == ';') ++i;
    char32_t c = value;
    if (c == 0 || c > 0x10FFFF || (c >= 0xD800 && c < 0xE000)) c = kReplacement;
    if (c >= 0x80 && c < 0xA0) c = C1Replacements()[c - 0x80];
    return Reference{i - at, c, 0};
  }
  std::size_t run = 0;
  while (run < kLongestEntityName && i + run < text.size() && IsAsciiAlphanumeric(text[i + run])) {
    ++run;
  }
  if (run == 0) return std::nullopt;
  if (i + run < text.size() && text[i + run] == ';') {
    if (const HtmlEntity* e = FindEntity(text.substr(i, run + 1))) {
      return Reference{run + 2, e->first, e->second};
    }
  }
  for (std::size_t length = std::min(run, kLongestBareName); length > 0; --length) {
    if (const HtmlEntity* e = FindEntity(text.substr(i, length))) {
      return Reference{length + 1, e->first, e->second};
    }
  }
  return std::nullopt;
}

// A JSON string escape at `at` (a "\"): "\u00e9" (a surrogate pair as one character), "\/".
std::optional<Reference> JsonEscape(std::string_view text, std::size_t at) {
  if (at + 1 >= text.size()) return std::nullopt;
  static constexpr std::string_view kShort = "\"\\/bfnrt";
  static constexpr std::string_view kMeant = "\"\\/\b\f\n\r\t";
  if (const std::size_t i = kShort.find(text[at + 1]); i != std::string_view::npos) {
    return Reference{2, static_cast<unsigned char>(kMeant[i]), 0};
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
      return Reference{
          12, static_cast<char32_t>(0x10000 + ((first - 0xD800) << 10) + (second - 0xDC00)), 0};
    }
  }
  return Reference{6, static_cast<char32_t>(first), 0};
}

// `in` with its HTML character references and JSON escapes decoded, each source span kept.
template <bool kSpans>
void DecodeReferences(const DecodedBytes<kSpans>& in, DecodedBytes<kSpans>& out) {
  out.Clear();
  const std::string_view text = in.bytes;
  for (std::size_t i = 0; i < text.size();) {
    std::optional<Reference> found;
    if (text[i] == '&') found = HtmlReference(text, i);
    if (text[i] == '\\') found = JsonEscape(text, i);
    if (!found) {
      const std::size_t next = std::max(i + 1, NextOf(text, i + 1, {'&', '\\'}));
      out.PushFrom(in, i, next);
      i = next;
      continue;
    }
    const Span span = in.SourceOf(i, i + found->length);
    out.PushCodePoint(found->first, span);
    if (found->second != 0) out.PushCodePoint(found->second, span);
    i += found->length;
  }
}

// One pass of memchr per byte sought: find_first_of would call it once per byte of the text.
bool Holds(std::string_view text, std::initializer_list<char> bytes) {
  return NextOf(text, 0, bytes) < text.size();
}
bool NeedsPercentDecoding(std::string_view text) { return Holds(text, {'%', '+'}); }
bool NeedsReferenceDecoding(std::string_view text) { return Holds(text, {'&', '\\'}); }

// `text` as the second search reads it (an identity map when there is nothing to decode), in
// buffers of the thread's own that keep their size from one text to the next: valid until the
// thread's next call.
// The bytes alone of what `text` reads as, in the same way: valid until the thread's next call.
std::string_view DecodedBytesOf(std::string_view text) {
  thread_local DecodedBytes<false> percent, references;
  std::string_view read = text;
  if (NeedsPercentDecoding(text)) {
    PercentDecode(text, percent);
    read = percent.bytes;
  }
  if (!NeedsReferenceDecoding(read)) return read;
  if (read.data() == text.data()) {
    percent.Clear();
    percent.PushRun(text, 0, text.size());
  }
  DecodeReferences(percent, references);
  return references.bytes;
}

const DecodedText& Decoded(std::string_view text) {
  thread_local DecodedText percent, references;
  if (NeedsPercentDecoding(text)) {
    PercentDecode(text, percent);
  } else {
    percent.Clear();
    percent.PushRun(text, 0, text.size());
  }
  if (!NeedsReferenceDecoding(percent.bytes)) return percent;
  DecodeReferences(percent, references);
  return references;
}

// ---------------------------------------------------------------------------------------------
// The spellings of a secret

std::string ValidUtf8(std::string_view bytes) {
  std::string out;
  detail::AppendValidUtf8(bytes, out);
  return out;
}

// Each character outside ASCII as U+FFFD: what a reader that takes code-page bytes for UTF-8
// makes of them.
std::string WithReplacements(std::string_view utf8) {
  std::string out;
  for (std::int32_t i = 0, n = static_cast<std::int32_t>(utf8.size()); i < n;) {
    UChar32 c = 0;
    U8_NEXT(utf8.data(), i, n, c);
    if (c >= 0 && c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += kReplacementUtf8;
    }
  }
  return out;
}

// The bytes of `utf8` in `codePage`, "?" for what it lacks.
std::string InCodePage(std::string_view utf8, const AnsiCodePage& codePage) {
  std::string out;
  for (std::int32_t i = 0, n = static_cast<std::int32_t>(utf8.size()); i < n;) {
    UChar32 c = 0;
    U8_NEXT(utf8.data(), i, n, c);
    if (c >= 0 && c < 0x80) {
      out += static_cast<char>(c);
      continue;
    }
    const std::uint16_t code = c > 0 && c < 0x10000 ? codePage.Code(static_cast<char16_t>(c)) : '?';
    if (code > 0xFF) out += static_cast<char>(code >> 8);
    out += static_cast<char>(code & 0xFF);
  }
  return out;
}

void AddOnce(std::vector<std::string>& list, std::string item) {
  if (!item.empty() && std::find(list.begin(), list.end(), item) == list.end()) {
    list.push_back(std::move(item));
  }
}

// Every spelling of `secret` that can stand in a text as it is.
std::vector<std::string> WrittenSpellings(const std::string& secret, const AnsiCodePage& codePage) {
  std::vector<std::string> out;
  const std::string typed = ValidUtf8(secret);
  // What the service makes of the form: the bytes that FormEncode sent ("?" for a character the
  // code page lacks), read in the code page.
  const std::string sent = FormDecode(FormEncode(secret, codePage));
  for (const std::string& characters : {typed, ValidUtf8(codePage.ToUtf8(sent))}) {
    AddOnce(out, characters);
    AddOnce(out, InCodePage(characters, codePage));
    AddOnce(out, WithReplacements(characters));
  }
  // Those bytes echoed back as they are, and as they read once made valid UTF-8.
  AddOnce(out, sent);
  AddOnce(out, ValidUtf8(sent));
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The search

struct SecretMask::Searcher {
  hs_database_t* database = nullptr;
  std::vector<std::size_t> lengths;  // by pattern id
  std::size_t shortest = 0;

  explicit Searcher(const std::vector<std::string>& patterns) {
    std::vector<const char*> expressions;
    std::vector<unsigned> flags(patterns.size(), 0), ids;
    for (const std::string& p : patterns) {
      ids.push_back(static_cast<unsigned>(lengths.size()));
      lengths.push_back(p.size());
      expressions.push_back(p.data());
    }
    shortest = *std::min_element(lengths.begin(), lengths.end());
    hs_compile_error_t* error = nullptr;
    if (hs_compile_lit_multi(expressions.data(), flags.data(), ids.data(), lengths.data(),
                             static_cast<unsigned>(patterns.size()), HS_MODE_BLOCK, nullptr,
                             &database, &error) != HS_SUCCESS) {
      const std::string why = error && error->message ? error->message : "unknown error";
      hs_free_compile_error(error);
      throw std::runtime_error("cannot prepare the secrets' search: " + why);
    }
  }
  ~Searcher() {
    for (hs_scratch_t* scratch : idle) hs_free_scratch(scratch);
    hs_free_database(database);
  }
  Searcher(const Searcher&) = delete;
  Searcher& operator=(const Searcher&) = delete;

  // Scratch space for one scan at a time: taken from those that earlier scans left, since
  // preparing one costs ten times a short text's scan.
  struct Lease {
    const Searcher& owner;
    hs_scratch_t* scratch = nullptr;
    explicit Lease(const Searcher& s) : owner(s) {
      {
        const std::lock_guard lock(owner.mutex);
        if (!owner.idle.empty()) {
          scratch = owner.idle.back();
          owner.idle.pop_back();
          return;
        }
      }
      if (hs_alloc_scratch(owner.database, &scratch) != HS_SUCCESS) {
        throw std::runtime_error("cannot prepare the secrets' search: out of memory");
      }
    }
    ~Lease() {
      const std::lock_guard lock(owner.mutex);
      owner.idle.push_back(scratch);
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
  };
  mutable std::mutex mutex;
  mutable std::vector<hs_scratch_t*> idle;

  // Calls `found(begin, end)` for every occurrence of every pattern in `text`.
  template <typename Found>
  void Scan(std::string_view text, Found&& found) const {
    if (text.size() < shortest) return;
    const Lease lease(*this);
    struct Context {
      const Searcher* self;
      std::remove_reference_t<Found>* found;
      std::exception_ptr failed;
    } context{this, &found, nullptr};
    // Hyperscan's C frames lie between this and the caller: what `found` throws stops the scan
    // and is thrown again once hs_scan has returned.
    const auto onMatch = [](unsigned id, unsigned long long, unsigned long long to, unsigned,
                            void* data) noexcept -> int {
      auto* c = static_cast<Context*>(data);
      try {
        (*c->found)(static_cast<std::size_t>(to) - c->self->lengths[id],
                    static_cast<std::size_t>(to));
        return 0;
      } catch (...) {
        c->failed = std::current_exception();
        return 1;
      }
    };
    hs_scan(database, text.data(), static_cast<unsigned>(text.size()), 0, lease.scratch, onMatch,
            &context);
    if (context.failed) std::rethrow_exception(context.failed);
  }
};

SecretMask::SecretMask(const std::vector<std::string>& secrets, const AnsiCodePage& codePage) {
  std::vector<std::string> read;
  for (const std::string& secret : secrets) {
    if (secret.empty()) continue;
    for (std::string& spelling : WrittenSpellings(secret, codePage)) {
      AddOnce(read, Decoded(spelling).bytes);
      AddOnce(patterns_, std::move(spelling));
    }
  }
  if (patterns_.empty()) return;
  asWritten_ = std::make_shared<const Searcher>(patterns_);
  asRead_ = std::make_shared<const Searcher>(read);
  // A text without these bytes reads as it stands, so that both searches look for literals in it.
  std::vector<std::string> literals = patterns_;
  literals.insert(literals.end(), read.begin(), read.end());
  sieve_ = std::make_shared<const detail::LiteralSieve>(literals, "%+&\\");
}

std::string SecretMask::Masked(std::string_view text) const {
  if (patterns_.empty()) return std::string(text);
  if (std::optional<std::string> clear = sieve_->CopyIfClear(text)) return std::move(*clear);
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  const auto found = [&](std::size_t from, std::size_t to) { spans.emplace_back(from, to); };
  asWritten_->Scan(text, found);
  if (NeedsPercentDecoding(text) || NeedsReferenceDecoding(text)) {
    // Most texts hold no secret: that is learnt from the decoded bytes alone, and where each
    // of them came from is traced only when there is something to mask.
    bool any = false;
    asRead_->Scan(DecodedBytesOf(text), [&](std::size_t, std::size_t) { any = true; });
    if (any) {
      const DecodedText& decoded = Decoded(text);
      asRead_->Scan(decoded.bytes, [&](std::size_t from, std::size_t to) {
        spans.emplace_back(decoded.spans[from].begin, decoded.spans[to - 1].end);
      });
    }
  } else {
    // A text without anything to decode reads as it stands.
    asRead_->Scan(text, found);
  }
  if (spans.empty()) return std::string(text);
  std::sort(spans.begin(), spans.end());
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  for (std::size_t i = 0; i < spans.size();) {
    // Overlapping occurrences are one; occurrences side by side stay two.
    auto [from, to] = spans[i];
    for (++i; i < spans.size() && spans[i].first < to; ++i) to = std::max(to, spans[i].second);
    out.append(text.substr(at, from - at));
    out += kSecretMask;
    at = to;
  }
  out.append(text.substr(at));
  return out;
}

std::string ReadAsDecoded(std::string_view text) { return Decoded(text).bytes; }

std::string WeakMaskWarning(std::string_view who, std::string_view password,
                            std::string_view recording) {
  // The words of the service's replies, element names included: a password that is one of them
  // masks them wherever a reply has them.
  static constexpr std::string_view kReplyWords[] = {"reply",
                                                     "response",
                                                     "description",
                                                     "datablock",
                                                     "sessionid",
                                                     "gateid",
                                                     "completed",
                                                     "approved",
                                                     "authcode",
                                                     "declinestr",
                                                     "avsreply",
                                                     "cvv2reply",
                                                     "corporatecardindicator",
                                                     "invoiceno",
                                                     "approvedamt",
                                                     "bal",
                                                     "transtype",
                                                     "cardtype",
                                                     "cardname",
                                                     "last4",
                                                     "tip",
                                                     "keyed",
                                                     "expmonth",
                                                     "expyear",
                                                     "MyCustomField",
                                                     "Success",
                                                     "Failure",
                                                     "Approved",
                                                     "Declined",
                                                     "yes",
                                                     "no",
                                                     "xml",
                                                     "version",
                                                     "encoding",
                                                     "utf-8",
                                                     "UTF-8"};
  std::int32_t characters = 0;
  for (std::int32_t i = 0, n = static_cast<std::int32_t>(password.size()); i < n; ++characters) {
    UChar32 c = 0;
    U8_NEXT(password.data(), i, n, c);
  }
  std::string why;
  if (characters > 0 && characters < 4) {
    why = "is shorter than 4 characters";
  } else if (std::find(std::begin(kReplyWords), std::end(kReplyWords), password) !=
             std::end(kReplyWords)) {
    why = "is a word of the service's replies";
  }
  if (why.empty()) return "";
  return std::string(who) + ": the password " + why + ": " + std::string(recording) +
         " masks that text wherever it appears, in replies too";
}

// ---------------------------------------------------------------------------------------------
// Form fields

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

// ---------------------------------------------------------------------------------------------
// Card numbers

namespace {

bool IsCardSeparator(char32_t c) {
  return c == ' ' || c == '\t' || c == '-' || c == '.' || c == '/' || c == '_' || c == ',' ||
         c == '*' || c == '+' || c == ':' || c == '|' || c == 0xA0 || c == 0x2007 || c == 0x202F;
}

enum class Kind { kDigit, kSeparator, kOther };

// One character of a decoded text, and the bytes of the source it was spelled in.
struct Character {
  Kind kind;
  std::uint32_t from, to;
};

// In a buffer of the thread's own, valid until its next call.
const std::vector<Character>& CharactersOf(const DecodedText& decoded) {
  thread_local std::vector<Character> out;
  out.clear();
  const auto n = static_cast<std::int32_t>(decoded.bytes.size());
  for (std::int32_t i = 0; i < n;) {
    const std::int32_t first = i;
    UChar32 c = 0;
    U8_NEXT(decoded.bytes.data(), i, n, c);
    Kind kind = Kind::kOther;
    // ASCII digits without asking ICU, which is dearer than the test
    if ((c >= '0' && c <= '9') || (c >= 0x80 && u_charType(c) == U_DECIMAL_DIGIT_NUMBER)) {
      kind = Kind::kDigit;
    } else if ((c >= 0 && IsCardSeparator(static_cast<char32_t>(c))) ||
               // a lone 0xA0 is the code pages' no-break space
               (c < 0 && i - first == 1 &&
                static_cast<unsigned char>(decoded.bytes[first]) == 0xA0)) {
      kind = Kind::kSeparator;
    }
    const std::uint32_t from = decoded.spans[first].begin, to = decoded.spans[i - 1].end;
    // The two characters of one reference are one place in the source.
    if (!out.empty() && out.back().from == from) {
      if (kind == Kind::kOther) out.back().kind = kind;
      continue;
    }
    out.push_back({kind, from, to});
  }
  return out;
}

// `source` with the source bytes of each of `hidden` replaced by one "*".
std::string Starred(std::string_view source, const std::vector<Character>& characters,
                    const std::vector<std::size_t>& hidden) {
  std::string out;
  out.reserve(source.size());
  std::size_t at = 0;
  for (const std::size_t index : hidden) {
    const Character& c = characters[index];
    out.append(source.substr(at, c.from - at));
    out += '*';
    at = c.to;
  }
  out.append(source.substr(at));
  return out;
}

}  // namespace

std::string MaskCardNumber(std::string_view number) {
  const std::vector<Character>& characters = CharactersOf(Decoded(number));
  std::size_t digits = 0;
  for (const Character& c : characters) digits += c.kind == Kind::kDigit;
  std::vector<std::size_t> hidden;
  for (std::size_t i = 0; i < characters.size(); ++i) {
    if (characters[i].kind == Kind::kSeparator) continue;
    if (characters[i].kind == Kind::kDigit && digits-- <= 4) continue;
    hidden.push_back(i);
  }
  return Starred(number, characters, hidden);
}

std::string MaskCardNumbersIn(std::string_view text) {
  constexpr std::size_t kMaxSeparators = 8;
  // Each digit takes at least one byte that is a digit, begins an escape or lies outside ASCII:
  // a text with fewer than twelve of them holds no card number.
  std::size_t mayBeDigits = 0;
  for (const char c : text) {
    mayBeDigits += (c >= '0' && c <= '9') || c == '%' || c == '&' || c == '\\' ||
                   static_cast<unsigned char>(c) >= 0x80;
  }
  if (mayBeDigits < 12) return std::string(text);
  const std::vector<Character>& characters = CharactersOf(Decoded(text));
  std::vector<std::size_t> hidden;
  for (std::size_t i = 0; i < characters.size();) {
    if (characters[i].kind != Kind::kDigit) {
      ++i;
      continue;
    }
    // The run: digits, with short groups of separators between them; it ends at a digit.
    const std::size_t start = i;
    std::size_t digits = 0, lastDigit = i, separators = 0, groups = 1, shortGroups = 0, group = 0;
    for (; i < characters.size(); ++i) {
      const Kind kind = characters[i].kind;
      if (kind == Kind::kDigit) {
        if (separators > 0) {
          shortGroups += group < 3;
          ++groups;
          group = 0;
        }
        ++digits;
        ++group;
        separators = 0;
        lastDigit = i;
      } else if (kind != Kind::kSeparator || ++separators > kMaxSeparators) {
        break;
      }
    }
    shortGroups += group < 3;
    const bool split = groups > 1;
    const bool card = digits >= 12 && (digits <= 19 || split) && shortGroups * 2 <= groups;
    if (card) {
      std::size_t left = digits;
      for (std::size_t j = start; j <= lastDigit; ++j) {
        if (characters[j].kind == Kind::kDigit && left-- > 4) hidden.push_back(j);
      }
    }
    i = lastDigit + 1;
  }
  return hidden.empty() ? std::string(text) : Starred(text, characters, hidden);
}

}  // namespace paydemo
