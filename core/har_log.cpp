// The file is one HAR document laid out so that an exchange costs one write at a known offset:
//
//   {"log":{"version":"1.2","creator":{...},"comment":"...","entries":[      <- head
//   {entry 1}                                                                   one line each:
//   ,{entry 2}                                                                  JSON escapes
//   ...                                                                         every line break
//   ]}}                                                                         <- tail
//
// Appending writes ",{entry}" plus the tail over the old tail, in one pwrite at the offset kept
// in memory, then fdatasync: the file is never read back or rewritten, so the cost does not
// grow with the file. Before and after that write the file is a whole document; a process that
// is killed during it can, for an entry longer than a page, leave it cut (Linux may stop a
// write between pages for a fatal signal), and a power loss can too, before the sync. Since no
// line break is ever inside an entry, the next Open mends such a file: it keeps the lines up
// to the last whole entry and writes the tail again. No ordering of writes could do better: a
// document whose old tail is still in place cannot have anything but white space after it.

#include "core/har_log.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "core/form_encode.h"

#ifndef PAYDEMO_VERSION
#define PAYDEMO_VERSION "0"
#endif

namespace paydemo {

namespace {

using nlohmann::json;

constexpr std::string_view kHeadStart = R"({"log":{"version":"1.2","creator":{"name":"paydemo",)";
constexpr std::string_view kTail = "\n]}}\n";

std::string Head() {
  json creator = {{"name", "paydemo"}, {"version", PAYDEMO_VERSION}};
  std::string head = R"({"log":{"version":"1.2","creator":)" + creator.dump();
  head += R"(,"comment":"Exchanges of the paydemo point-of-sale programs with their service")";
  head += R"(,"entries":[)";
  return head;
}

// Writes all of `data` at `offset`, going on after a short write.
bool WriteAt(int fd, std::string_view data, std::int64_t offset) {
  while (!data.empty()) {
    const ssize_t n = pwrite(fd, data.data(), data.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
    offset += n;
  }
  return true;
}

bool ReadAll(int fd, std::string& out) {
  out.clear();
  char buffer[65536];
  std::int64_t offset = 0;
  for (;;) {
    const ssize_t n = pread(fd, buffer, sizeof buffer, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    out.append(buffer, static_cast<std::size_t>(n));
    offset += n;
  }
}

std::string Iso8601(std::chrono::system_clock::time_point at) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch());
  const std::time_t seconds = static_cast<std::time_t>(ms.count() / 1000);
  std::tm local{};
  localtime_r(&seconds, &local);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
  char zone[8];
  std::strftime(zone, sizeof zone, "%z", &local);  // "+0100"
  char out[64];
  std::snprintf(out, sizeof out, "%s.%03d%.3s:%.2s", date, static_cast<int>(ms.count() % 1000),
                zone, zone + 3);
  return out;
}

json Headers(const std::vector<std::pair<std::string, std::string>>& headers) {
  json list = json::array();
  for (const auto& [name, value] : headers) list.push_back({{"name", name}, {"value", value}});
  return list;
}

double Ms(std::int64_t us) { return static_cast<double>(us) / 1000.0; }

// HAR's phases from libcurl's cumulative figures. A phase that was not reached is -1 where HAR
// allows it (blocked, dns, connect, ssl) and 0 where it does not; the phase in which the
// exchange ended gets the time that was left, so that the phases add up to the total.
json Timings(const ExchangeDetails& d) {
  const std::int64_t connectEnd = d.tlsDoneUs > 0 ? d.tlsDoneUs : d.connectUs;
  struct Phase {
    const char* name;
    std::int64_t end;
    bool optional;
  };
  const Phase phases[] = {
      {"dns", d.nameLookupUs, true},     {"connect", connectEnd, true},
      {"send", d.requestReadyUs, false}, {"wait", d.firstByteUs, false},
      {"receive", d.totalUs, false},
  };
  constexpr std::size_t count = sizeof phases / sizeof phases[0];
  json timings = {{"blocked", -1}};
  std::int64_t reached = 0;
  bool ended = false;
  for (std::size_t i = 0; i < count; ++i) {
    const Phase& phase = phases[i];
    if (ended) {
      timings[phase.name] = phase.optional ? -1 : 0;
      continue;
    }
    // Done when it or any later phase has an end (a name lookup of an address literal takes 0).
    bool done = false;
    for (std::size_t j = i; j + 1 < count; ++j) done = done || phases[j].end > 0;
    if (done) {
      const std::int64_t end = std::max(phase.end, reached);
      timings[phase.name] = Ms(end - reached);
      reached = end;
      continue;
    }
    // The exchange ended in this phase.
    timings[phase.name] = Ms(std::max<std::int64_t>(d.totalUs - reached, 0));
    reached = d.totalUs;
    ended = true;
  }
  // TLS is part of connect in HAR and shown on its own as well.
  timings["ssl"] = d.tlsDoneUs > 0 && d.connectUs > 0 ? Ms(d.tlsDoneUs - d.connectUs) : -1;
  return timings;
}

void ReplaceAll(std::string& text, const std::string& what, std::string_view by) {
  if (what.empty()) return;
  for (std::size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += by.size()) {
    text.replace(at, what.size(), by);
  }
}

// Every string in the entry, names included, loses every form of the password it holds.
void Mask(json& value, const std::vector<std::string>& forms) {
  if (value.is_string()) {
    std::string text = value.get<std::string>();
    for (const std::string& form : forms) ReplaceAll(text, form, kHarPasswordMask);
    value = std::move(text);
  } else if (value.is_array() || value.is_object()) {
    for (auto& item : value) Mask(item, forms);
  }
}

std::string QueryOf(const std::string& url) {
  const std::size_t q = url.find('?');
  return q == std::string::npos ? std::string() : url.substr(q + 1, url.find('#', q) - q - 1);
}

json Params(std::string_view form, const HarLogOptions& options) {
  json params = json::array();
  while (!form.empty()) {
    const std::size_t amp = form.find('&');
    const std::string_view pair = form.substr(0, amp);
    form.remove_prefix(amp == std::string_view::npos ? form.size() : amp + 1);
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    const std::string name = FormDecode(pair.substr(0, eq), options.codePage);
    std::string value = eq == std::string_view::npos
                            ? std::string()
                            : FormDecode(pair.substr(eq + 1), options.codePage);
    if (name == "password") value = kHarPasswordMask;
    params.push_back({{"name", name}, {"value", value}});
  }
  return params;
}

// The body's text with the password pair's value masked, the other pairs as they went.
std::string MaskedForm(std::string_view form) {
  std::string out;
  bool first = true;
  while (true) {
    const std::size_t amp = form.find('&');
    const std::string_view pair = form.substr(0, amp);
    if (!first) out += '&';
    first = false;
    if (pair.starts_with("password=")) {
      out += "password=";
      out += kHarPasswordMask;
    } else {
      out += pair;
    }
    if (amp == std::string_view::npos) break;
    form.remove_prefix(amp + 1);
  }
  return out;
}

std::string HeaderValue(const std::vector<std::pair<std::string, std::string>>& headers,
                        std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (n.size() == name.size() && std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        })) {
      return v;
    }
  }
  return {};
}

// Keeps the leading lines of an earlier run's file that are whole: the head, then entries.
// Returns the offset at which the tail belongs, or -1 when the file is not one of ours.
std::int64_t MendedEnd(const std::string& content, bool& hasEntries) {
  if (!content.starts_with(kHeadStart)) return -1;
  std::size_t lineEnd = content.find('\n');
  if (lineEnd == std::string::npos) lineEnd = content.size();
  if (!std::string_view(content).substr(0, lineEnd).ends_with("\"entries\":[")) return -1;
  std::size_t goodEnd = lineEnd;
  hasEntries = false;
  while (lineEnd < content.size()) {
    const std::size_t start = lineEnd + 1;
    std::size_t end = content.find('\n', start);
    if (end == std::string::npos) end = content.size();
    std::string_view line = std::string_view(content).substr(start, end - start);
    if (hasEntries && line.starts_with(",")) line.remove_prefix(1);
    if (line.empty() || line.front() != '{' || !json::accept(line)) break;
    hasEntries = true;
    goodEnd = end;
    lineEnd = end;
  }
  return static_cast<std::int64_t>(goodEnd);
}

}  // namespace

std::string HarDateTime(std::chrono::system_clock::time_point at) { return Iso8601(at); }

std::shared_ptr<HarLog> HarLog::Open(const std::string& path, HarLogOptions options,
                                     std::string* error) {
  const auto fail = [&](const std::string& why) -> std::shared_ptr<HarLog> {
    if (error) *error = "HAR file " + path + " (PAYDEMO_HAR_FILE or [log] har_file) " + why;
    return nullptr;
  };
  if (path.empty()) return fail("is not named");
  // Never through a FIFO or a device: open without blocking, then insist on a regular file.
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0600);
  if (fd < 0) return fail(std::string("cannot be opened (") + std::strerror(errno) + ")");
  const auto failClosed = [&](const std::string& why) {
    close(fd);
    return fail(why);
  };
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return failClosed("is not a regular file");
  // It will hold what the service answered: private like the settings file, whoever made it.
  if ((info.st_mode & 0777) != 0600 && fchmod(fd, 0600) != 0) {
    return failClosed(std::string("cannot be made private (") + std::strerror(errno) + ")");
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    return failClosed("is being written by another running program");
  }

  std::int64_t tailOffset = 0;
  bool hasEntries = false;
  if (info.st_size == 0) {
    const std::string head = Head();
    if (!WriteAt(fd, head, 0) || !WriteAt(fd, kTail, static_cast<std::int64_t>(head.size())) ||
        fdatasync(fd) != 0) {
      return failClosed(std::string("cannot be written (") + std::strerror(errno) + ")");
    }
    tailOffset = static_cast<std::int64_t>(head.size());
  } else {
    std::string content;
    if (!ReadAll(fd, content)) {
      return failClosed(std::string("cannot be read (") + std::strerror(errno) + ")");
    }
    tailOffset = MendedEnd(content, hasEntries);
    if (tailOffset < 0) {
      return failClosed("holds something else than a HAR file of paydemo; name another file");
    }
    const bool whole = content.size() == static_cast<std::size_t>(tailOffset) + kTail.size() &&
                       std::string_view(content).substr(tailOffset) == kTail;
    if (!whole &&
        (ftruncate(fd, tailOffset) != 0 || !WriteAt(fd, kTail, tailOffset) || fdatasync(fd) != 0)) {
      return failClosed(std::string("cannot be mended (") + std::strerror(errno) + ")");
    }
  }
  return std::shared_ptr<HarLog>(new HarLog(fd, path, std::move(options), tailOffset, hasEntries));
}

HarLog::HarLog(int fd, std::string path, HarLogOptions options, std::int64_t tailOffset,
               bool hasEntries)
    : fd_(fd),
      path_(std::move(path)),
      options_(std::move(options)),
      tailOffset_(tailOffset),
      hasEntries_(hasEntries) {}

HarLog::~HarLog() { close(fd_); }

std::string HarLog::EntryJson(std::chrono::system_clock::time_point started, const std::string& url,
                              const std::string& body, const PostResult& result,
                              const ExchangeDetails& d) const {
  const bool answered = !result.failed && d.status > 0;
  json query = json::array();
  for (const json& p : Params(QueryOf(url), options_)) query.push_back(p);
  json request = {
      {"method", d.method.empty() ? "POST" : d.method},
      {"url", url},
      {"httpVersion", d.requestHttpVersion.empty() ? "HTTP/1.1" : d.requestHttpVersion},
      {"cookies", json::array()},
      {"headers", Headers(d.requestHeaders)},
      {"queryString", query},
      {"postData",
       {{"mimeType", "application/x-www-form-urlencoded"},
        {"text", MaskedForm(body)},
        {"params", Params(body, options_)}}},
      {"headersSize", -1},
      {"bodySize", static_cast<std::int64_t>(body.size())},
  };
  const std::string mimeType = d.contentType.empty() ? "x-unknown" : d.contentType;
  json response = {
      {"status", answered ? d.status : 0},
      {"statusText", answered ? d.statusText : ""},
      {"httpVersion", answered ? d.responseHttpVersion : ""},
      {"cookies", json::array()},
      {"headers", answered ? Headers(d.responseHeaders) : json::array()},
      {"content",
       {{"size", answered ? d.bodyBytes : 0},
        {"mimeType", answered ? mimeType : "x-unknown"},
        {"text", answered ? result.text : ""}}},
      {"redirectURL", answered ? HeaderValue(d.responseHeaders, "Location") : ""},
      {"headersSize", -1},
      {"bodySize", answered ? d.bodyBytes : -1},
  };
  json entry = {
      {"startedDateTime", Iso8601(started)},
      {"time", Ms(d.totalUs)},
      {"request", std::move(request)},
      {"response", std::move(response)},
      {"cache", json::object()},
      {"timings", Timings(d)},
  };
  if (!d.serverIp.empty()) entry["serverIPAddress"] = d.serverIp;
  if (result.failed) entry["_error"] = result.text;
  // A file may be continued by the other program: each entry says which one made it.
  if (!options_.comment.empty()) entry["comment"] = options_.comment;

  // The password as typed and as it travels, wherever it shows: the form, a header, a reply
  // that echoes it, an error text.
  std::vector<std::string> forms;
  if (!options_.password.empty()) {
    forms.push_back(options_.password);
    const std::string encoded = FormEncode(options_.password, options_.codePage);
    if (encoded != options_.password) forms.push_back(encoded);
  }
  Mask(entry, forms);
  return entry.dump(-1, ' ', false, json::error_handler_t::replace);
}

void HarLog::Record(std::chrono::system_clock::time_point started, const std::string& url,
                    const std::string& body, const PostResult& result,
                    const ExchangeDetails& details) {
  // The poster calls this between an exchange and its caller, often from a window's slot: a
  // failure to record is told, and the exchange's result still reaches the caller.
  try {
    Append(EntryJson(started, url, body, result, details));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "paydemo: cannot record an exchange in %s: %s\n", path_.c_str(), e.what());
  } catch (...) {
    std::fprintf(stderr, "paydemo: cannot record an exchange in %s\n", path_.c_str());
  }
}

bool HarLog::Append(const std::string& entryJson) {
  const std::lock_guard<std::mutex> lock(mutex_);
  std::string bytes;
  bytes.reserve(entryJson.size() + kTail.size() + 2);
  bytes += hasEntries_ ? "\n," : "\n";
  bytes += entryJson;
  bytes += kTail;
  const bool ok = WriteAt(fd_, bytes, tailOffset_) && fdatasync(fd_) == 0;
  if (!ok) {
    const int error = errno;
    if (!failing_) {
      std::fprintf(stderr, "paydemo: cannot write to HAR file %s (%s); exchanges go unrecorded\n",
                   path_.c_str(), std::strerror(error));
      std::fflush(stderr);
    }
    failing_ = true;
    // Part of the entry may have landed: cut it off and put the tail back, so that the file
    // stays the whole document it was.
    if (ftruncate(fd_, tailOffset_) == 0) WriteAt(fd_, kTail, tailOffset_);
    return false;
  }
  failing_ = false;
  hasEntries_ = true;
  tailOffset_ += static_cast<std::int64_t>(bytes.size() - kTail.size());
  return true;
}

}  // namespace paydemo
