#include "sandbox/service/replay.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <rapidjson/reader.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <unordered_set>

#include "core/c_handle.h"
#include "core/file_io.h"
#include "core/form_encode.h"
#include "core/service_protocol.h"

namespace paydemo::sandbox {
namespace {

using UrlHandle = Owned<CURLU, curl_url_cleanup>;
using CurlText = Owned<char, curl_free>;

// Some two million exchanges, a monitor loop polling every second for three weeks; a larger
// file is a mistake, and would take minutes to read.
constexpr std::uintmax_t kMaxFileBytes = std::uintmax_t{1} << 30;
// How a masked value reads in a recording: the programs' HAR writes the mask into the form as it
// stands, the sandbox's log replaces the value by it.
constexpr std::string_view kMask = "********";
constexpr std::string_view kMaskEncoded = "%2A%2A%2A%2A%2A%2A%2A%2A";
// Never compared: the password is masked in every recording, and client_transref is drawn at
// random by the client for each session, so that no replayed request could ever match it.
constexpr std::string_view kNotCompared[] = {"password", "client_transref"};
// Longest value a difference shows, so that one line stays one line.
constexpr std::size_t kShownValue = 40;

// The path and query of a recorded URL; nullopt when it is none.
std::optional<std::pair<std::string, std::string>> PathAndQuery(const std::string& url) {
  UrlHandle u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  char* part = nullptr;
  if (curl_url_get(u.get(), CURLUPART_PATH, &part, 0) != CURLUE_OK) return std::nullopt;
  CurlText path(part);
  part = nullptr;
  std::string query;
  if (curl_url_get(u.get(), CURLUPART_QUERY, &part, 0) == CURLUE_OK) {
    CurlText owned(part);
    query = owned.get();
  }
  return std::pair{std::string(path.get()), std::move(query)};
}

// Client-supplied text in a message: printable ASCII only, and not too much of it.
std::string Shown(std::string_view value) {
  if (value.empty()) return "(empty)";
  std::string out;
  for (char c : value.substr(0, kShownValue)) out += (c >= 0x20 && c < 0x7F) ? c : '?';
  if (value.size() > kShownValue) out += "...";
  return out;
}

bool Masked(std::string_view recorded) { return recorded == kMask || recorded == kMaskEncoded; }

// A field's name as the service reads it: most travel as plain letters, but a form rebuilt from
// a tool's params has every "_" escaped.
std::string KeyOf(std::string_view key) {
  return key.find_first_of("%+") == std::string_view::npos ? std::string(key) : FormDecode(key);
}

// "" when `got` is the request recorded as `recorded`; otherwise each field that differs, the
// recorded ones first. The first of repeated keys counts, as the service reads them. A value is
// the same when it travels the same or when the service reads the same from both ("1.00" from
// a client that leaves dots alone, "1%2E00" from one that escapes them); `ignored` are left out
// as the password and client_transref always are.
std::string Differences(std::string_view recorded, std::string_view got,
                        const AnsiCodePage& codePage, const std::vector<std::string>& ignored) {
  std::vector<std::string> keys;
  std::map<std::string, std::string_view, std::less<>> want, have;
  for (const auto& [key, value] : SplitFormPairs(recorded)) {
    std::string name = KeyOf(key);
    if (want.emplace(name, value).second) keys.push_back(std::move(name));
  }
  for (const auto& [key, value] : SplitFormPairs(got)) {
    std::string name = KeyOf(key);
    if (have.emplace(name, value).second && !want.contains(name)) keys.push_back(std::move(name));
  }
  const auto valueOf = [](const auto& fields, std::string_view key) {
    const auto it = fields.find(key);
    return it == fields.end() ? std::string_view() : it->second;
  };
  std::string out;
  for (const std::string& key : keys) {
    if (std::find(std::begin(kNotCompared), std::end(kNotCompared), key) !=
            std::end(kNotCompared) ||
        std::find(ignored.begin(), ignored.end(), key) != ignored.end()) {
      continue;
    }
    const std::string_view wanted = valueOf(want, key), had = valueOf(have, key);
    if (wanted == had || Masked(wanted)) continue;
    if (FormDecode(wanted, &codePage) == FormDecode(had, &codePage)) continue;
    if (!out.empty()) out += "; ";
    out += "field " + Shown(key) + ": recorded " + Shown(wanted) + ", got " + Shown(had);
  }
  return out;
}

// The value of the first field called `name` (plain letters) in a form, as the service reads
// it; empty when there is none.
std::string FieldOf(std::string_view form, std::string_view name, const AnsiCodePage* codePage) {
  for (const auto& [key, value] : SplitFormPairs(form)) {
    if (KeyOf(key) == name) return FormDecode(value, codePage);
  }
  return {};
}

std::optional<std::int32_t> WholeNumber(std::string_view text) {
  std::int32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A HAR's base64 ("RFC 4648", with padding; line breaks are tolerated): nullopt when it is none.
std::optional<std::string> DecodeBase64(std::string_view text) {
  std::string out(text.size() / 4 * 3 + 3, '\0');
  const Owned<EVP_ENCODE_CTX, EVP_ENCODE_CTX_free> ctx(EVP_ENCODE_CTX_new());
  if (!ctx) return std::nullopt;
  EVP_DecodeInit(ctx.get());
  int written = 0, last = 0;
  auto* to = reinterpret_cast<unsigned char*>(out.data());
  if (EVP_DecodeUpdate(ctx.get(), to, &written, reinterpret_cast<const unsigned char*>(text.data()),
                       static_cast<int>(text.size())) < 0 ||
      EVP_DecodeFinal(ctx.get(), to + written, &last) != 1) {
    return std::nullopt;
  }
  out.resize(static_cast<std::size_t>(written) + static_cast<std::size_t>(last));
  return out;
}

// A JSON number as the reader hands it over, still text, when it is a whole number that fits.
std::optional<long long> WholeJsonNumber(std::string_view text) {
  if (text.find_first_of(".eE") != std::string_view::npos) return std::nullopt;
  long long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A JSON number as a double; one beyond a double's range reads as infinite, or as 0 when it is
// too small to tell from it.
double JsonNumber(std::string_view text) {
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc::result_out_of_range) {
    const std::size_t e = text.find_first_of("eE");
    const bool tiny = e == std::string_view::npos
                          ? text.substr(text[0] == '-' ? 1 : 0).starts_with("0")
                          : e + 1 < text.size() && text[e + 1] == '-';
    if (tiny) return 0;
    return text[0] == '-' ? -HUGE_VAL : HUGE_VAL;
  }
  return value;
}

// Where UTF-8 first goes wrong in `text`: the byte that cannot follow what came before (a stray
// continuation byte, or the one that cuts a sequence short). Unless `last`, a sequence that may
// go on past the end is left for the next piece; `scanned` is how far the text was judged.
std::optional<std::size_t> IllFormedAt(std::string_view text, bool last, std::size_t& scanned) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  while (i < length) {
    if (s[i] < 0x80) {
      ++i;
      continue;
    }
    if (!last && length - i < U8_MAX_LENGTH) break;
    const std::int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(s, i, length, c);
    if (c < 0) {
      // A lead byte is judged by the byte after what it took; any other byte is wrong itself.
      const bool lead = s[start] >= 0xC2 && s[start] <= 0xF4;
      return static_cast<std::size_t>(lead ? i : start);
    }
  }
  scanned = static_cast<std::size_t>(i);
  return std::nullopt;
}

// How long the service held the reply: the wait for its first byte where the recording knows
// it, else the whole exchange.
std::chrono::milliseconds Took(std::optional<double> wait, std::optional<double> time) {
  double ms = wait.value_or(-1);
  if (ms < 0 && time) ms = *time;
  if (!(ms > 0)) return std::chrono::milliseconds(0);
  const double most = std::chrono::duration<double, std::milli>(kMaxReplayDelay).count();
  return std::chrono::milliseconds(std::llround(std::min(ms, most)));
}

// What a value of the file is to a replay, from where it stands; everything at kNone (headers,
// cookies, cache, sizes, pages...) is read through and never kept.
enum class At : std::uint8_t {
  kNone,
  kRoot,
  kLog,
  kVersion,
  kEntries,
  kEntry,
  kRequest,
  kMethod,
  kUrl,
  kPostData,
  kFormText,
  kParams,
  kParam,
  kParamName,
  kParamValue,
  kResponse,
  kStatus,
  kContent,
  kMimeType,
  kBodyText,
  kEncoding,
  kTime,
  kTimings,
  kWait,
};

// The value under `key` in an object that is `object`.
At MemberOf(At object, std::string_view key) {
  switch (object) {
    case At::kRoot:
      if (key == "log") return At::kLog;
      break;
    case At::kLog:
      if (key == "version") return At::kVersion;
      if (key == "entries") return At::kEntries;
      break;
    case At::kEntry:
      if (key == "request") return At::kRequest;
      if (key == "response") return At::kResponse;
      if (key == "time") return At::kTime;
      if (key == "timings") return At::kTimings;
      break;
    case At::kRequest:
      if (key == "method") return At::kMethod;
      if (key == "url") return At::kUrl;
      if (key == "postData") return At::kPostData;
      break;
    case At::kPostData:
      if (key == "text") return At::kFormText;
      if (key == "params") return At::kParams;
      break;
    case At::kParam:
      if (key == "name") return At::kParamName;
      if (key == "value") return At::kParamValue;
      break;
    case At::kResponse:
      if (key == "status") return At::kStatus;
      if (key == "content") return At::kContent;
      break;
    case At::kContent:
      if (key == "mimeType") return At::kMimeType;
      if (key == "text") return At::kBodyText;
      if (key == "encoding") return At::kEncoding;
      break;
    case At::kTimings:
      if (key == "wait") return At::kWait;
      break;
    default:
      break;
  }
  return At::kNone;
}

// The elements of an array that is `array`.
At ElementOf(At array) {
  return array == At::kEntries ? At::kEntry : array == At::kParams ? At::kParam : At::kNone;
}

enum class Kind : std::uint8_t { kObject, kArray, kString, kNumber, kOther };

// A value of the file in a message: a string quoted, a number or a literal as written.
std::string ShownValue(Kind kind, std::string_view text) {
  switch (kind) {
    case Kind::kObject:
      return "an object";
    case Kind::kArray:
      return "an array";
    case Kind::kString:
      return '"' + (text.empty() ? std::string() : Shown(text)) + '"';
    default:
      return Shown(text);
  }
}

// What a replay takes from one entry of log.entries while it is read. Of repeated keys the last
// counts, as for any reader that builds the object.
struct RecordedEntry {
  bool request = false;   // there, as an object
  bool response = false;  // there, as anything: one that is not an object got no reply
  std::string method, url, form;
  bool params = false;  // postData.params is an array: its names and values
  std::vector<std::pair<std::string, std::string>> fields;
  std::optional<long long> status;
  std::string mimeType, body, encoding;
  std::optional<double> time, wait;

  // Emptied for the next entry, its texts' room kept.
  void Clear() {
    request = response = params = false;
    method.clear();
    url.clear();
    form.clear();
    fields.clear();
    status.reset();
    mimeType.clear();
    body.clear();
    encoding.clear();
    time.reset();
    wait.reset();
  }
};

}  // namespace

// A recording's text for the JSON reader, read a piece at a time from the file (or all there,
// from memory), so that the file is never held whole.
class Replay::Source {
 public:
  using Ch = char;

  explicit Source(std::string_view text)
      : next_(text.data()), end_(text.data() + text.size()), read_(text.size()), text_(text) {}
  explicit Source(int fd) : fd_(fd), piece_(std::make_unique<char[]>(kPiece)) {
    next_ = end_ = piece_.get();
  }

  Ch Peek() { return next_ != end_ || Fill() ? *next_ : '\0'; }
  Ch Take() { return next_ != end_ || Fill() ? *next_++ : '\0'; }
  std::size_t Tell() const { return read_ - static_cast<std::size_t>(end_ - next_); }
  // For streams written to; the reader never calls them on this one.
  Ch* PutBegin() { return nullptr; }
  void Put(Ch) {}
  void Flush() {}
  std::size_t PutEnd(Ch*) { return 0; }

  // Whether only white space is left. The reader would take a NUL byte for the end.
  bool OnlySpaceLeft() {
    for (;; ++next_) {
      if (next_ == end_ && !Fill()) return true;
      if (*next_ != ' ' && *next_ != '\t' && *next_ != '\n' && *next_ != '\r') return false;
    }
  }

  int readError() const { return readError_; }

  // The first byte where the text's first `limit` bytes are not UTF-8, read again from the start.
  std::optional<std::size_t> FirstIllFormed(std::size_t limit) const {
    std::size_t scanned = 0;
    if (fd_ < 0) return IllFormedAt(text_.substr(0, limit), true, scanned);
    std::string piece;
    std::size_t from = 0;  // where in the file the piece starts
    for (bool last = false; !last;) {
      const std::size_t had = piece.size();
      piece.resize(had + std::min(kPiece, limit - std::min(limit, from + had)));
      ssize_t n = 0;
      do {
        n = ::pread(fd_, piece.data() + had, piece.size() - had, static_cast<off_t>(from + had));
      } while (n < 0 && errno == EINTR);
      piece.resize(had + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
      last = n <= 0 || from + piece.size() >= limit;
      if (const auto at = IllFormedAt(piece, last, scanned)) return from + *at;
      piece.erase(0, scanned);
      from += scanned;
    }
    return std::nullopt;
  }

 private:
  static constexpr std::size_t kPiece = std::size_t{1} << 18;

  bool Fill() {
    if (fd_ < 0 || ended_) return false;
    ssize_t n = 0;
    do {
      n = ::read(fd_, piece_.get(), kPiece);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
      ended_ = true;
      if (n < 0) readError_ = errno;
      return false;
    }
    next_ = piece_.get();
    end_ = next_ + n;
    read_ += static_cast<std::size_t>(n);
    return true;
  }

  int fd_ = -1;
  std::unique_ptr<char[]> piece_;
  const char* next_ = nullptr;
  const char* end_ = nullptr;
  std::size_t read_ = 0;  // bytes of the text taken into the piece so far
  std::string_view text_;
  bool ended_ = false;
  int readError_ = 0;
};

// The JSON reader's handler: follows where each value stands, gathers one entry at a time and
// takes it into the queues as soon as it closes.
struct Replay::Loader : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, Replay::Loader> {
  Loader(Replay& r, const AnsiCodePage& cp) : replay(r), codePage(cp) {}

  bool Null() { return Scalar(Kind::kOther, "null"); }
  bool Bool(bool b) { return Scalar(Kind::kOther, b ? "true" : "false"); }
  bool RawNumber(const char* s, rapidjson::SizeType n, bool) {
    return Scalar(Kind::kNumber, {s, n});
  }
  bool String(const char* s, rapidjson::SizeType n, bool) { return Scalar(Kind::kString, {s, n}); }
  bool Key(const char* s, rapidjson::SizeType n, bool) {
    next = open.back() == At::kNone ? At::kNone : MemberOf(open.back(), {s, n});
    return true;
  }
  bool StartObject() { return Open(Kind::kObject); }
  bool StartArray() { return Open(Kind::kArray); }
  bool EndObject(rapidjson::SizeType) { return Close(); }
  bool EndArray(rapidjson::SizeType) { return Close(); }

  Replay& replay;
  const AnsiCodePage& codePage;
  std::size_t index = 0;  // of the entry in log.entries, from 0
  std::string error;      // why the file cannot be replayed after all
  bool log = false;       // there, as an object
  bool entries = false;   // log.entries there, as an array
  bool version12 = false;
  std::optional<std::string> version;  // log.version as a message shows it

 private:
  bool Scalar(Kind kind, std::string_view text) {
    Arrive(kind, text);
    return Done();
  }
  bool Open(Kind kind) {
    open.push_back(Arrive(kind, {}));
    next = ElementOf(open.back());
    return true;
  }
  bool Close() {
    const At closed = open.back();
    open.pop_back();
    // After the first entry that cannot be replayed the rest is only read through.
    if (closed == At::kEntry && error.empty()) Add();
    return Done();
  }
  bool Done() {
    if (open.empty()) return true;
    if (open.back() == At::kEntries) ++index;
    next = ElementOf(open.back());
    return true;
  }

  // A value of `kind` where `next` stands (`text` for a string, a number or a literal); what it
  // is as a container when it is an object or an array.
  At Arrive(Kind kind, std::string_view text) {
    const bool object = kind == Kind::kObject;
    const auto textOf = [&] { return kind == Kind::kString ? text : std::string_view(); };
    const auto numberOf = [&] {
      return kind == Kind::kNumber ? std::optional(JsonNumber(text)) : std::nullopt;
    };
    RecordedEntry& e = entry;
    switch (next) {
      case At::kNone:
        return At::kNone;
      case At::kRoot:
        return object ? At::kRoot : At::kNone;
      case At::kLog:
        log = object;
        entries = version12 = false;
        version.reset();
        return object ? At::kLog : At::kNone;
      case At::kVersion:
        version = ShownValue(kind, text);
        version12 = kind == Kind::kString && text == "1.2";
        return At::kNone;
      case At::kEntries:
        entries = kind == Kind::kArray;
        return entries ? At::kEntries : At::kNone;
      case At::kEntry:
        e.Clear();
        return object ? At::kEntry : At::kNone;
      case At::kRequest:
        e.request = object;
        e.method.clear();
        e.url.clear();
        [[fallthrough]];
      case At::kPostData:
        e.form.clear();
        e.params = false;
        e.fields.clear();
        return object ? next : At::kNone;
      case At::kMethod:
        e.method = textOf();
        break;
      case At::kUrl:
        e.url = textOf();
        break;
      case At::kFormText:
        e.form = textOf();
        break;
      case At::kParams:
        e.params = kind == Kind::kArray;
        e.fields.clear();
        return e.params ? At::kParams : At::kNone;
      case At::kParam:
        if (!object) return At::kNone;
        e.fields.emplace_back();
        return At::kParam;
      case At::kParamName:
        e.fields.back().first = textOf();
        break;
      case At::kParamValue:
        e.fields.back().second = textOf();
        break;
      case At::kResponse:
        e.response = true;
        e.status.reset();
        [[fallthrough]];
      case At::kContent:
        e.mimeType.clear();
        e.body.clear();
        e.encoding.clear();
        return object ? next : At::kNone;
      case At::kStatus:
        e.status = kind == Kind::kNumber ? WholeJsonNumber(text) : std::nullopt;
        break;
      case At::kMimeType:
        e.mimeType = textOf();
        break;
      case At::kBodyText:
        e.body = textOf();
        break;
      case At::kEncoding:
        e.encoding = textOf();
        break;
      case At::kTime:
        e.time = numberOf();
        break;
      case At::kTimings:
        e.wait.reset();
        return object ? At::kTimings : At::kNone;
      case At::kWait:
        e.wait = numberOf();
        break;
    }
    return At::kNone;
  }

  void Add();
  std::shared_ptr<const std::string> KeptForm(std::string form);
  std::shared_ptr<const Reply> KeptReply(std::string type, std::string body);

  // Texts kept once however often they recur, found by their text.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view t) const { return std::hash<std::string_view>{}(t); }
    std::size_t operator()(const std::shared_ptr<const std::string>& t) const {
      return (*this)(*t);
    }
  };
  struct TextEqual {
    using is_transparent = void;
    static std::string_view View(std::string_view t) { return t; }
    static std::string_view View(const std::shared_ptr<const std::string>& t) { return *t; }
    template <typename A, typename B>
    bool operator()(const A& a, const B& b) const {
      return View(a) == View(b);
    }
  };
  using ReplyText = std::pair<std::string_view, std::string_view>;  // type, body
  struct ReplyHash {
    using is_transparent = void;
    std::size_t operator()(const ReplyText& t) const {
      return std::hash<std::string_view>{}(t.second) * 31 + std::hash<std::string_view>{}(t.first);
    }
    std::size_t operator()(const std::shared_ptr<const Reply>& r) const {
      return (*this)(ReplyText{r->contentType, r->body});
    }
  };
  struct ReplyEqual {
    using is_transparent = void;
    static ReplyText View(const ReplyText& t) { return t; }
    static ReplyText View(const std::shared_ptr<const Reply>& r) {
      return {r->contentType, r->body};
    }
    template <typename A, typename B>
    bool operator()(const A& a, const B& b) const {
      return View(a) == View(b);
    }
  };

  std::string lastUrl;  // "" is no address, as PathAndQuery says
  std::optional<std::pair<std::string, std::string>> lastPath;
  std::vector<At> open;  // the objects and arrays the reader is in, outermost first
  At next = At::kRoot;   // where the value about to be read stands
  RecordedEntry entry;
  std::unordered_set<std::shared_ptr<const std::string>, TextHash, TextEqual> forms;
  std::unordered_set<std::shared_ptr<const Reply>, ReplyHash, ReplyEqual> replies;
};

std::unique_ptr<Replay> Replay::Load(const std::string& path, ReplayTiming timing,
                                     const AnsiCodePage& codePage, std::string* error) {
  const auto fail = [&](const std::string& why) -> std::unique_ptr<Replay> {
    if (error) *error = "cannot read the recording " + path + ": " + why;
    return nullptr;
  };
  // Without O_NONBLOCK, opening a FIFO waits for a writer that may never come; a FIFO, a device
  // or a folder is refused before a byte is read.
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd.valid()) return fail(std::strerror(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(std::strerror(errno));
  if (!S_ISREG(st.st_mode)) {
    return fail(S_ISFIFO(st.st_mode)  ? "it is a FIFO, not a regular file"
                : S_ISDIR(st.st_mode) ? "it is a folder, not a regular file"
                                      : "it is not a regular file");
  }
  if (static_cast<std::uintmax_t>(st.st_size) > kMaxFileBytes) {
    if (error) {
      *error = "the recording " + path + " is larger than " + std::to_string(kMaxFileBytes >> 30) +
               " GiB";
    }
    return nullptr;
  }
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  Source source(fd.get());
  std::unique_ptr<Replay> replay = Read(source, path, timing, codePage, error);
  if (source.readError() != 0) return fail(std::strerror(source.readError()));
  return replay;
}

std::unique_ptr<Replay> Replay::Parse(std::string_view text, const std::string& name,
                                      ReplayTiming timing, const AnsiCodePage& codePage,
                                      std::string* error) {
  Source source(text);
  return Read(source, name, timing, codePage, error);
}

std::unique_ptr<Replay> Replay::Read(Source& source, const std::string& name, ReplayTiming timing,
                                     const AnsiCodePage& codePage, std::string* error) {
  const auto fail = [&](const std::string& why) -> std::unique_ptr<Replay> {
    if (error) *error = "the recording " + name + " " + why;
    return nullptr;
  };
  std::unique_ptr<Replay> replay(new Replay());
  replay->name_ = name;
  replay->timing_ = timing;
  replay->codePage_ = codePage;
  // Each entry is taken as soon as it has been read and then dropped, so that a recording of
  // days costs its calls, not a document tree many times the file's size. The reader is
  // iterative, so that deep nesting cannot run the stack out, and hands numbers over as text,
  // since only a few are read and a version is shown as written.
  Loader loader(*replay, codePage);
  rapidjson::Reader reader;
  constexpr unsigned kFlags =
      rapidjson::kParseIterativeFlag | rapidjson::kParseValidateEncodingFlag |
      rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseStopWhenDoneFlag;
  const rapidjson::ParseResult parsed = reader.Parse<kFlags>(source, loader);
  const bool whole = !parsed.IsError() && source.OnlySpaceLeft();
  if (source.readError() != 0) return nullptr;  // Load says why
  if (!whole) {
    // The reader takes a sequence whole before it judges it, and any byte above ASCII outside
    // a string stops it: the first ill-formed byte lies a few bytes before where it stopped,
    // at the latest.
    if (const auto at = source.FirstIllFormed(std::max(parsed.Offset(), source.Tell()) + 4)) {
      return fail("is not UTF-8: it is ill-formed at byte " + std::to_string(*at) + " (from 0)");
    }
    return fail("is not a HAR file: it is not JSON");
  }
  if (!loader.error.empty()) return fail(loader.error);
  if (!loader.log) return fail("is not a HAR file: it has no \"log\"");
  if (!loader.version12) {
    return fail("is not HAR 1.2 (its log.version is " + loader.version.value_or("missing") + ")");
  }
  if (!loader.entries) return fail("is not a HAR file: it has no log.entries");
  if (replay->queues_.empty()) {
    return fail(
        "holds no exchange with the payment-session service (no request to "
        "/soft/createsession.asp, /soft/sendsession.asp, /soft/checksession.asp, "
        "/soft/cancelsession.asp or /soft/showsession.asp)");
  }
  return replay;
}

std::shared_ptr<const std::string> Replay::Loader::KeptForm(std::string form) {
  if (const auto it = forms.find(std::string_view(form)); it != forms.end()) return *it;
  return *forms.insert(std::make_shared<const std::string>(std::move(form))).first;
}

std::shared_ptr<const Replay::Reply> Replay::Loader::KeptReply(std::string type, std::string body) {
  if (const auto it = replies.find(ReplyText{type, body}); it != replies.end()) return *it;
  return *replies.insert(std::make_shared<const Reply>(Reply{std::move(type), std::move(body)}))
              .first;
}

void Replay::Loader::Add() {
  RecordedEntry& e = entry;
  if (!e.request || !e.response) return;
  // A recording's calls go to one or two addresses: each is taken apart once in a row.
  if (e.url != lastUrl) {
    lastUrl = e.url;
    lastPath = PathAndQuery(e.url);
  }
  const auto& url = lastPath;
  if (!url) return;
  const Route* route = FindRoute(url->first);
  const std::string& method = e.method;
  if (!route || !MethodAllowed(*route, method) || method == "HEAD") return;
  const bool post = method == "POST";
  switch (route->id) {
    case RouteId::kCreateSession:
    case RouteId::kSendSession:
    case RouteId::kCheckSession:
    case RouteId::kCancelSession:
    case RouteId::kShowSession:
      break;
    default:
      return;
  }
  // The form a request carried: its text as it travelled, or, from tools that keep only the
  // parsed fields, `params` put back together. Their values are the values themselves, so they
  // are escaped as the merchant's programs escape them, in the code page the service reads.
  if (e.form.empty() && e.params) {
    for (const auto& [name, value] : e.fields) {
      if (name.empty()) continue;
      if (!e.form.empty()) e.form += '&';
      e.form += FormEncode(name, codePage) + '=' + FormEncode(value, codePage);
    }
  }
  Call call;
  call.request = KeptForm(e.form);
  if (e.status && *e.status >= 100 && *e.status <= 599) call.status = static_cast<int>(*e.status);
  if (e.mimeType == "x-unknown") e.mimeType.clear();
  if (e.encoding == "base64") {
    auto decoded = DecodeBase64(e.body);
    if (!decoded) {
      error = "cannot be replayed: entry " + std::to_string(index) +
              " (from 0) has a response whose content.encoding is base64, but its text is not "
              "valid base64";
      return;
    }
    e.body = std::move(*decoded);
  }
  // A monitor loop's replies are mostly the same few texts: each is kept once.
  call.reply = KeptReply(std::move(e.mimeType), std::move(e.body));
  call.took = Took(e.wait, e.time);

  const std::string& form = *call.request;
  std::string sessionId;
  if (route->id == RouteId::kShowSession && !post) {
    sessionId = FieldOf(url->second, "sessionid", nullptr);
  } else if (route->id != RouteId::kCreateSession) {
    // The payer's form comes from a browser, in UTF-8; the merchant's in its code page.
    sessionId =
        FieldOf(form, "sessionid", route->id == RouteId::kShowSession ? nullptr : &codePage);
  }
  RecordedIds& ids = replay.ids_;
  if (route->id != RouteId::kShowSession && !(ids.clientid && ids.siteid && ids.priceid)) {
    for (const auto& [key, value] : SplitFormPairs(form)) {
      for (auto [field, id] : {std::pair{"clientid", &ids.clientid},
                               {"siteid", &ids.siteid},
                               {"priceid", &ids.priceid}}) {
        if (key == field && !*id) *id = WholeNumber(value);
      }
    }
  }
  std::pair key{OperationOf(route, method), std::move(sessionId)};
  auto at = replay.byKey_.find(key);
  if (at == replay.byKey_.end()) {
    at = replay.byKey_.emplace(key, replay.queues_.size()).first;
    replay.queues_.push_back(
        {std::move(key.first), std::move(key.second), route->id == RouteId::kShowSession, {}, 0});
  }
  replay.queues_[at->second].calls.push_back(std::move(call));
}

Replay::Played Replay::Serve(const Queue& queue, const Call& call) const {
  Played played;
  played.answer.status = call.status == 0 ? 200 : call.status;
  played.answer.contentType = call.reply->contentType;
  played.answer.body = call.reply->body;
  played.broken = call.status == 0;
  if (played.broken) {
    // Cut after its header, an answer with a body is one that broke off; an empty one would
    // have arrived whole.
    played.answer.contentType = "text/plain; charset=utf-8";
    played.answer.body = "The recorded exchange got no reply.\n";
  }
  // A browser's page is not what the client under test waits for.
  if (timing_ == ReplayTiming::kRecorded && !queue.page) {
    played.delay = call.took;
  }
  return played;
}

Replay::Played Replay::Operation(const Route& route, std::string_view body,
                                 const std::string& sessionId) {
  const std::string what = OperationOf(&route, "POST");
  const bool create = route.id == RouteId::kCreateSession;
  const std::string session = create ? std::string() : sessionId;
  const std::string forSession = create ? "" : " for session ID " + Shown(session);
  std::lock_guard lock(mutex_);
  const auto it = byKey_.find({what, session});
  if (it == byKey_.end()) {
    const bool any =
        std::any_of(queues_.begin(), queues_.end(), [&](const Queue& q) { return q.what == what; });
    return {"the recording holds no " + what + (any ? forSession : ""), {}, {}, false};
  }
  Queue& queue = queues_[it->second];
  if (queue.served >= queue.calls.size()) {
    const std::size_t n = queue.calls.size();
    return {"the recording holds " + std::to_string(n) + " " + what + (n == 1 ? "" : "s") +
                forSession + "; this is call " + std::to_string(queue.served + 1),
            {},
            {},
            false};
  }
  const Call& call = queue.calls[queue.served];
  if (std::string difference = Differences(*call.request, body, *codePage_, ignored_);
      !difference.empty()) {
    return {std::move(difference), {}, {}, false};
  }
  ++queue.served;
  return Serve(queue, call);
}

Replay::Played Replay::Page(std::string_view method, const std::string& sessionId) {
  const bool post = method == "POST";
  const std::string what = OperationOf(FindRoute(kShowSessionPath), post ? "POST" : "GET");
  std::lock_guard lock(mutex_);
  const auto it = byKey_.find({what, sessionId});
  if (it == byKey_.end()) {
    return {"the recording holds no " + std::string(post ? "card form posted" : "payer page") +
                " for session ID " + Shown(sessionId),
            {},
            {},
            false};
  }
  Queue& queue = queues_[it->second];
  if (queue.served >= queue.calls.size() && post) {
    return {"the recording holds " + std::to_string(queue.calls.size()) +
                " card forms posted for session ID " + Shown(sessionId) + "; this is form " +
                std::to_string(queue.served + 1),
            {},
            {},
            false};
  }
  const std::size_t at = std::min(queue.served, queue.calls.size() - 1);
  if (queue.served < queue.calls.size() && method != "HEAD") ++queue.served;
  return Serve(queue, queue.calls[at]);
}

void Replay::Ignore(std::vector<std::string> keys) {
  std::lock_guard lock(mutex_);
  ignored_ = std::move(keys);
}

std::vector<Replay::Progress> Replay::progress() const {
  std::lock_guard lock(mutex_);
  std::vector<Progress> out;
  for (const Queue& q : queues_) out.push_back({q.what, q.sessionId, q.calls.size(), q.served});
  return out;
}

}  // namespace paydemo::sandbox
