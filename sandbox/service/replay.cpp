#include "sandbox/service/replay.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "core/c_handle.h"
#include "core/file_io.h"
#include "core/form_encode.h"
#include "core/service_protocol.h"

namespace paydemo::sandbox {
namespace {

using nlohmann::json;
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

std::optional<std::int32_t> WholeNumber(std::string_view text) {
  std::int32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

const json* Member(const json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

std::string StringAt(const json& object, const char* name) {
  const json* value = Member(object, name);
  return value && value->is_string() ? value->get<std::string>() : std::string();
}

// The form a request carried: its text as it travelled, or, from tools that keep only the
// parsed fields, `params` put back together. Their values are the values themselves, so they
// are escaped as the merchant's programs escape them, in the code page the service reads.
std::string RecordedForm(const json& postData, const AnsiCodePage& codePage) {
  std::string text = StringAt(postData, "text");
  const json* params = Member(postData, "params");
  if (!text.empty() || !params || !params->is_array()) return text;
  for (const json& param : *params) {
    const std::string name = StringAt(param, "name");
    if (name.empty()) continue;
    if (!text.empty()) text += '&';
    text += FormEncode(name, codePage) + '=' + FormEncode(StringAt(param, "value"), codePage);
  }
  return text;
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

// How long the service held the reply: the wait for its first byte where the recording knows
// it, else the whole exchange.
std::chrono::milliseconds Took(const json& entry) {
  double ms = -1;
  if (const json* timings = Member(entry, "timings")) {
    if (const json* wait = Member(*timings, "wait"); wait && wait->is_number()) ms = *wait;
  }
  if (ms < 0) {
    if (const json* time = Member(entry, "time"); time && time->is_number()) ms = *time;
  }
  if (!(ms > 0)) return std::chrono::milliseconds(0);
  const double most = std::chrono::duration<double, std::milli>(kMaxReplayDelay).count();
  return std::chrono::milliseconds(std::llround(std::min(ms, most)));
}

}  // namespace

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
  std::FILE* file = ::fdopen(fd.get(), "rb");
  if (!file) return fail(std::strerror(errno));
  fd.release();
  const Owned<std::FILE, ::fclose> owned(file);
  // Read as it is parsed: the file's text is never held whole.
  return ParseFrom(file, path, timing, codePage, error);
}

std::unique_ptr<Replay> Replay::Parse(std::string_view text, const std::string& name,
                                      ReplayTiming timing, const AnsiCodePage& codePage,
                                      std::string* error) {
  return ParseFrom(text, name, timing, codePage, error);
}

template <typename Input>
std::unique_ptr<Replay> Replay::ParseFrom(Input& input, const std::string& name,
                                          ReplayTiming timing, const AnsiCodePage& codePage,
                                          std::string* error) {
  const auto fail = [&](const std::string& why) -> std::unique_ptr<Replay> {
    if (error) *error = "the recording " + name + " " + why;
    return nullptr;
  };
  std::unique_ptr<Replay> replay(new Replay());
  replay->name_ = name;
  replay->timing_ = timing;
  replay->codePage_ = codePage;
  // Each entry is taken as soon as it has been read and then dropped, so that a recording of
  // days costs its calls, not a document tree many times the file's size.
  Loader loader{*replay, codePage, {}, 0, {}};
  std::string rootKey, logKey;
  bool sawEntries = false;
  // The keys of an entry above the one at hand (depth 4 is the entry's own): what a replay does
  // not use (headers, cookies, cache, sizes...) is only read through, never built, so that a
  // recording costs about what is kept of it.
  std::string entryKey, partKey;
  const json::parser_callback_t take = [&](int depth, json::parse_event_t event, json& parsed) {
    const bool inEntries = rootKey == "log" && logKey == "entries";
    if (event == json::parse_event_t::key && parsed.is_string()) {
      const std::string& key = parsed.get_ref<const std::string&>();
      if (depth == 1) rootKey = key;
      if (depth == 2) logKey = key;
      if (!inEntries || depth < 4) return true;
      if (depth == 4) {
        entryKey = key;
        return key == "request" || key == "response" || key == "time" || key == "timings";
      }
      if (depth == 5) {
        partKey = key;
        if (entryKey == "request") return key == "method" || key == "url" || key == "postData";
        if (entryKey == "response") return key == "status" || key == "content";
        if (entryKey == "timings") return key == "wait";
        return false;
      }
      if (depth == 6 && partKey == "postData") return key == "text" || key == "params";
      if (depth == 6 && partKey == "content") {
        return key == "mimeType" || key == "text" || key == "encoding";
      }
      return true;
    }
    if (depth == 2 && inEntries && event == json::parse_event_t::array_start) sawEntries = true;
    if (depth == 3 && inEntries && event == json::parse_event_t::object_end) {
      // After the first entry that cannot be replayed the rest is only read through.
      if (loader.error.empty()) loader.Add(parsed);
      ++loader.index;
      return false;
    }
    return true;
  };
  json doc;
  try {
    doc = json::parse(input, take);
  } catch (const json::parse_error& e) {
    // The parser counts bytes from 1 and stops at the first byte that cannot follow what came
    // before: a stray continuation byte, or the one that cuts a sequence short.
    if (std::string_view(e.what()).find("ill-formed UTF-8") != std::string_view::npos) {
      return fail("is not UTF-8: it is ill-formed at byte " +
                  std::to_string(e.byte > 0 ? e.byte - 1 : 0) + " (from 0)");
    }
    return fail("is not a HAR file: it is not JSON");
  } catch (const json::exception&) {
    return fail("is not a HAR file: it is not JSON");
  }
  if (!loader.error.empty()) return fail(loader.error);
  const json* log = Member(doc, "log");
  if (!log || !log->is_object()) return fail("is not a HAR file: it has no \"log\"");
  const json* version = Member(*log, "version");
  if (!version || !version->is_string() || *version != "1.2") {
    return fail("is not HAR 1.2 (its log.version is " + (version ? version->dump() : "missing") +
                ")");
  }
  if (!sawEntries) return fail("is not a HAR file: it has no log.entries");
  if (replay->queues_.empty()) {
    return fail(
        "holds no exchange with the payment-session service (no request to "
        "/soft/createsession.asp, /soft/sendsession.asp, /soft/checksession.asp, "
        "/soft/cancelsession.asp or /soft/showsession.asp)");
  }
  return replay;
}

void Replay::Loader::Add(const json& entry) {
  const json* request = Member(entry, "request");
  const json* response = Member(entry, "response");
  if (!request || !response) return;
  const auto url = PathAndQuery(StringAt(*request, "url"));
  if (!url) return;
  const Route* route = FindRoute(url->first);
  const std::string method = StringAt(*request, "method");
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
  Call call;
  if (const json* postData = Member(*request, "postData")) {
    call.request = RecordedForm(*postData, codePage);
  }
  if (const json* status = Member(*response, "status"); status && status->is_number_integer()) {
    call.status = status->get<int>();
  }
  if (call.status < 100 || call.status > 599) call.status = 0;
  std::string type, body;
  if (const json* content = Member(*response, "content")) {
    type = StringAt(*content, "mimeType");
    body = StringAt(*content, "text");
  }
  if (type == "x-unknown") type.clear();
  if (const json* content = Member(*response, "content");
      content && StringAt(*content, "encoding") == "base64") {
    auto decoded = DecodeBase64(body);
    if (!decoded) {
      error = "cannot be replayed: entry " + std::to_string(index) +
              " (from 0) has a response whose content.encoding is base64, but its text is not "
              "valid base64";
      return;
    }
    body = std::move(*decoded);
  }
  // A monitor loop's replies are mostly the same few texts: each is kept once.
  auto [reply, added] = replies.try_emplace(type + '\n' + body);
  if (added) reply->second = std::make_shared<const Reply>(Reply{std::move(type), std::move(body)});
  call.reply = reply->second;
  call.took = Took(entry);

  std::string sessionId;
  if (route->id == RouteId::kShowSession && !post) {
    const auto query = DecodeFormFields(url->second, nullptr);
    if (const auto it = query.find("sessionid"); it != query.end()) sessionId = it->second;
  } else if (route->id != RouteId::kCreateSession) {
    // The payer's form comes from a browser, in UTF-8; the merchant's in its code page.
    const auto form =
        DecodeFormFields(call.request, route->id == RouteId::kShowSession ? nullptr : &codePage);
    if (const auto it = form.find("sessionid"); it != form.end()) sessionId = it->second;
  }
  if (route->id != RouteId::kShowSession) {
    RecordedIds& ids = replay.ids_;
    for (const auto& [key, value] : SplitFormPairs(call.request)) {
      for (auto [field, id] : {std::pair{"clientid", &ids.clientid},
                               {"siteid", &ids.siteid},
                               {"priceid", &ids.priceid}}) {
        if (key == field && !*id) *id = WholeNumber(value);
      }
    }
  }
  const std::string what = OperationOf(route, method);
  auto [at, isNew] = replay.byKey_.emplace(std::pair{what, sessionId}, replay.queues_.size());
  if (isNew) replay.queues_.push_back({what, sessionId, route->id == RouteId::kShowSession, {}, 0});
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
  if (std::string difference = Differences(call.request, body, *codePage_, ignored_);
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
