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
// Opening reads the head and the end only, so it costs the same whatever the file's size; past
// the size limit the file is renamed and a new one begins, each a whole document.

#include "core/har_log.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "core/file_io.h"
#include "core/form_encode.h"
#include "core/plain_text.h"
#include "core/secret_mask.h"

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

// Every string in `value`, names included, with the secrets found in it masked.
void Mask(json& value, const SecretMask& mask) {
  if (value.is_string()) {
    value = mask.Masked(value.get_ref<const std::string&>());
  } else if (value.is_array() || value.is_object()) {
    for (auto& item : value) Mask(item, mask);
  }
}

std::string QueryOf(const std::string& url) {
  const std::size_t q = url.find('?');
  return q == std::string::npos ? std::string() : url.substr(q + 1, url.find('#', q) - q - 1);
}

json Params(std::string_view form, const HarLogOptions& options) {
  json params = json::array();
  for (auto& [name, value] : DecodeFormPairs(form, &options.codePage)) {
    params.push_back(
        {{"name", name}, {"value", IsField(name, "password") ? kHarPasswordMask : value}});
  }
  return params;
}

// A form as it went, but for the password field's value.
std::string MaskedForm(std::string_view form) {
  return MaskFormFields(
      form, nullptr, [](const std::string& name, std::string_view) -> std::optional<std::string> {
        if (!IsField(name, "password")) return std::nullopt;
        return std::string(kHarPasswordMask);
      });
}

std::string HeaderValue(const std::vector<std::pair<std::string, std::string>>& headers,
                        std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (AsciiEqualsIgnoringCase(n, name)) return v;
  }
  return {};
}

// The longest head an earlier run can have left, and the longest line taken for an entry when
// a cut file is mended: replies are capped well below it, even with every byte escaped.
constexpr std::size_t kMaxHeadBytes = 64 * 1024;
constexpr std::size_t kMaxEntryBytes = 64 * 1024 * 1024;

// Where the head's line ends, or -1 when the file does not begin as one of ours.
std::int64_t HeadEnd(int fd, std::int64_t size) {
  std::string head;
  if (!ReadAt(fd, 0, kMaxHeadBytes, head) || !head.starts_with(kHeadStart)) return -1;
  std::size_t lineEnd = head.find('\n');
  // A run killed between writing the head and the tail left only the head.
  if (lineEnd == std::string::npos && static_cast<std::int64_t>(head.size()) == size) {
    lineEnd = head.size();
  }
  if (lineEnd == std::string::npos ||
      !std::string_view(head).substr(0, lineEnd).ends_with("\"entries\":[")) {
    return -1;
  }
  return static_cast<std::int64_t>(lineEnd);
}

// The line that ends at `end` and begins after the last line break past `headEnd`; false when
// it cannot be read or is longer than any entry.
bool LineBefore(int fd, std::int64_t headEnd, std::int64_t end, std::string& line,
                std::int64_t& lineBreak) {
  line.clear();
  std::string chunk;
  for (std::int64_t at = end; at > headEnd;) {
    const std::int64_t from = std::max<std::int64_t>(headEnd, at - 65536);
    if (!ReadAt(fd, from, static_cast<std::size_t>(at - from), chunk)) return false;
    const std::size_t nl = chunk.rfind('\n');
    if (nl != std::string::npos) {
      line.insert(0, chunk, nl + 1);
      lineBreak = from + static_cast<std::int64_t>(nl);
      return true;
    }
    line.insert(0, chunk);
    if (line.size() > kMaxEntryBytes) return false;
    at = from;
  }
  lineBreak = headEnd;
  return true;
}

// The line that begins at `from`, read up to its line break or `end`.
bool FirstLine(int fd, std::int64_t from, std::int64_t end, std::string& line) {
  line.clear();
  std::string chunk;
  for (std::int64_t at = from; at < end && line.size() <= kMaxEntryBytes;) {
    const auto size = static_cast<std::size_t>(std::min<std::int64_t>(65536, end - at));
    if (!ReadAt(fd, at, size, chunk) || chunk.empty()) return false;
    const std::size_t nl = chunk.find('\n');
    line.append(chunk, 0, nl);
    if (nl != std::string::npos) return true;
    at += static_cast<std::int64_t>(chunk.size());
  }
  return !line.empty();
}

bool IsEntry(std::string_view line, bool first) {
  if (!first && line.starts_with(",")) line.remove_prefix(1);
  if (!line.starts_with("{")) return false;
  const json entry = json::parse(line, nullptr, false);
  return entry.is_object() && entry.contains("startedDateTime") && entry.contains("request");
}

// Where the tail belongs in a file that does not end with it. A run stopped while appending
// leaves at most a cut entry and a cut tail after its last whole entry, so three lines from the
// end are looked at; a file damaged further than that is not cut off in silence. -1: not mended.
std::int64_t LastWholeEntryEnd(int fd, std::int64_t headEnd, std::int64_t size) {
  std::int64_t end = size;
  std::string line;
  for (int tries = 0; tries < 3; ++tries) {
    if (end <= headEnd) return headEnd;
    std::int64_t lineBreak = 0;
    if (!LineBefore(fd, headEnd, end, line, lineBreak)) return -1;
    if (IsEntry(line, lineBreak == headEnd)) return end;
    if (lineBreak == headEnd) return headEnd;
    end = lineBreak;
  }
  return -1;
}

// "exchanges.har" begun at "2026-12-23T16:07:11.042+01:00" -> "exchanges-20261223-160711.har",
// with "-2", "-3", ... when that is taken.
std::string RotatedName(const std::string& path, std::string_view started, int attempt) {
  std::string stamp;
  for (const char c : started.substr(0, 19)) {
    if (c >= '0' && c <= '9') stamp += c;
    if (stamp.size() == 8 && c == 'T') stamp += '-';
  }
  const std::size_t slash = path.rfind('/');
  const std::size_t dot = path.rfind('.');
  const bool hasExtension =
      dot != std::string::npos && dot > (slash == std::string::npos ? 0 : slash + 1);
  const std::string stem = hasExtension ? path.substr(0, dot) : path;
  const std::string extension = hasExtension ? path.substr(dot) : std::string();
  return stem + "-" + stamp + (attempt > 1 ? "-" + std::to_string(attempt) : "") + extension;
}

// Locks an empty file and gives it the head and the tail, synced; false, with errno set, when
// that fails.
bool MakeWhole(int fd) {
  const std::string head = Head();
  return flock(fd, LOCK_EX | LOCK_NB) == 0 && WriteAt(fd, head, 0) &&
         WriteAt(fd, kTail, static_cast<std::int64_t>(head.size())) && fdatasync(fd) == 0;
}

// When the file at `fd` began, from its first entry's startedDateTime ("" without one).
std::string FirstEntryStarted(int fd, std::int64_t headEnd, std::int64_t end) {
  std::string first;
  if (!FirstLine(fd, headEnd + 1, end, first)) return {};
  const json entry = json::parse(first, nullptr, false);
  if (!entry.is_object() || !entry.contains("startedDateTime") ||
      !entry["startedDateTime"].is_string()) {
    return {};
  }
  return entry["startedDateTime"].get<std::string>();
}

// The passing name Rotate gives its new file, "exchanges.har.new-" and mkostemp's six letters
// or digits, and nothing else.
bool IsRotationName(std::string_view name, std::string_view base) {
  constexpr std::string_view kMark = ".new-";
  if (name.size() != base.size() + kMark.size() + 6 || !name.starts_with(base) ||
      name.substr(base.size(), kMark.size()) != kMark) {
    return false;
  }
  return std::all_of(name.end() - 6, name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
}

// A file that holds no exchange: empty, or a head and a tail as MakeWhole writes them, or cut
// short in the middle of that.
bool HoldsNoEntry(int fd, std::int64_t size) {
  if (size == 0) return true;
  const std::string made = Head() + std::string(kTail);
  std::string bytes;
  if (size <= static_cast<std::int64_t>(made.size()) &&
      ReadAt(fd, 0, static_cast<std::size_t>(size), bytes) && made.starts_with(bytes)) {
    return true;
  }
  const std::int64_t headEnd = HeadEnd(fd, size);
  return headEnd >= 0 && size - headEnd <= static_cast<std::int64_t>(kTail.size()) &&
         ReadAt(fd, headEnd, static_cast<std::size_t>(size - headEnd), bytes) &&
         kTail.starts_with(bytes);
}

// A program killed in the middle of a rotation leaves the new file under its passing name
// beside the HAR file. One that holds no exchange goes; one that holds the full file's (a kill
// between the two renames on a file system without hard links) takes the name the rotation was
// giving it, so that nothing recorded is lost. Called with the HAR file's own lock held, so no
// running program is rotating it; a leftover that is locked all the same belongs to a running
// program and stays, and so does anything that is not plainly one of ours.
void FinishCutRotations(const std::string& realPath) {
  const std::size_t slash = realPath.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : realPath.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? realPath : realPath.substr(slash + 1);
  std::error_code ec;
  std::vector<std::string> leftovers;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (IsRotationName(name, base)) leftovers.push_back(it->path().string());
  }
  for (const std::string& leftover : leftovers) {
    FileDescriptor fd(
        ::open(leftover.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    struct stat info {};
    if (!fd.valid() || fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
        flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      continue;
    }
    if (HoldsNoEntry(fd.get(), info.st_size)) {
      ::unlink(leftover.c_str());
      continue;
    }
    const std::int64_t headEnd = HeadEnd(fd.get(), info.st_size);
    if (headEnd < 0) continue;
    const std::string started = FirstEntryStarted(fd.get(), headEnd, info.st_size);
    if (started.empty()) continue;
    for (int attempt = 1; attempt <= 100; ++attempt) {
      const std::string rotated = RotatedName(realPath, started, attempt);
      if (renameat2(AT_FDCWD, leftover.c_str(), AT_FDCWD, rotated.c_str(), RENAME_NOREPLACE) == 0 ||
          errno != EEXIST) {
        break;
      }
    }
  }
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
  FileDescriptor owned;
  struct stat info {};
  // A program that rotates the file puts a new locked one in its place and then lets go of the
  // full one: a lock won on a file that no longer bears the name is no lock on the name, and the
  // name is opened again.
  for (int attempt = 0;; ++attempt) {
    // Never through a FIFO or a device: open without blocking, then insist on a regular file.
    owned = FileDescriptor(
        ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0600));
    if (!owned.valid()) {
      return fail(std::string("cannot be opened (") + std::strerror(errno) + ")");
    }
    if (fstat(owned.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
      return fail("is not a regular file");
    }
    if (flock(owned.get(), LOCK_EX | LOCK_NB) != 0) {
      return fail("is being written by another running program");
    }
    struct stat named {};
    if (::stat(path.c_str(), &named) == 0 && named.st_dev == info.st_dev &&
        named.st_ino == info.st_ino) {
      break;
    }
    if (attempt == 10) return fail("is being written by another running program");
  }
  const int fd = owned.get();

  // Only the head and the end are read, so that opening costs the same for any size. Nothing
  // is changed until the file is known to be one of ours.
  const std::int64_t size = info.st_size;
  std::int64_t headEnd = 0, tailOffset = 0;
  bool whole = true;
  if (size == 0) {
    const std::string head = Head();
    if (!WriteAt(fd, head, 0) || !WriteAt(fd, kTail, static_cast<std::int64_t>(head.size())) ||
        fdatasync(fd) != 0) {
      return fail(std::string("cannot be written (") + std::strerror(errno) + ")");
    }
    headEnd = tailOffset = static_cast<std::int64_t>(head.size());
  } else {
    headEnd = HeadEnd(fd, size);
    if (headEnd < 0) {
      return fail("holds something else than a HAR file of paydemo; name another file");
    }
    std::string end;
    const auto tailSize = static_cast<std::int64_t>(kTail.size());
    if (size >= headEnd + tailSize && ReadAt(fd, size - tailSize, kTail.size(), end) &&
        end == kTail) {
      tailOffset = size - tailSize;
    } else {
      whole = false;
      tailOffset = LastWholeEntryEnd(fd, headEnd, size);
      if (tailOffset < 0) {
        return fail("is damaged beyond its last entries; move it away or name another file");
      }
    }
  }
  // It will hold what the service answered: private like the settings file, whoever made it.
  if ((info.st_mode & 0777) != 0600 && fchmod(fd, 0600) != 0) {
    return fail(std::string("cannot be made private (") + std::strerror(errno) + ")");
  }
  if (!whole &&
      (ftruncate(fd, tailOffset) != 0 || !WriteAt(fd, kTail, tailOffset) || fdatasync(fd) != 0)) {
    return fail(std::string("cannot be mended (") + std::strerror(errno) + ")");
  }
  // A file-size limit (ulimit -f) is a full disk to the recorder: its write fails and the
  // payment goes on, rather than SIGXFSZ ending the program in the middle of it.
  struct sigaction current {};
  if (sigaction(SIGXFSZ, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
    std::signal(SIGXFSZ, SIG_IGN);
  }
  // Renaming for har_max_mb happens beside the file itself, not beside a symlink to it.
  std::string realPath = path;
  if (char* resolved = realpath(path.c_str(), nullptr)) {
    realPath = resolved;
    std::free(resolved);
  }
  FinishCutRotations(realPath);
  return std::shared_ptr<HarLog>(new HarLog(std::move(owned), path, std::move(realPath),
                                            std::move(options), headEnd, tailOffset,
                                            tailOffset > headEnd));
}

std::string HarLog::Check(const std::string& path) {
  const auto fail = [&](const std::string& why) {
    return "HAR file " + path + " (PAYDEMO_HAR_FILE or [log] har_file) " + why;
  };
  if (path.empty()) return fail("is not named");
  FileDescriptor owned(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!owned.valid()) {
    if (errno != ENOENT)
      return fail(std::string("cannot be opened (") + std::strerror(errno) + ")");
    // Open would make it: its folder must let it.
    std::string folder = path.substr(0, path.find_last_of('/') + 1);
    if (folder.empty()) folder = ".";
    if (::access(folder.c_str(), W_OK | X_OK) != 0) {
      return fail(std::string("cannot be opened (") + std::strerror(errno) + ")");
    }
    return {};
  }
  const int fd = owned.get();
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return fail("is not a regular file");
  if (::access(path.c_str(), R_OK | W_OK) != 0) {
    return fail(std::string("cannot be opened (") + std::strerror(errno) + ")");
  }
  // A shared lock is refused only while a running program holds its exclusive one.
  if (flock(fd, LOCK_SH | LOCK_NB) != 0) return fail("is being written by another running program");
  const std::int64_t size = info.st_size;
  if (size == 0) return {};
  const std::int64_t headEnd = HeadEnd(fd, size);
  if (headEnd < 0)
    return fail("holds something else than a HAR file of paydemo; name another file");
  std::string end;
  const auto tailSize = static_cast<std::int64_t>(kTail.size());
  const bool whole =
      size >= headEnd + tailSize && ReadAt(fd, size - tailSize, kTail.size(), end) && end == kTail;
  if (!whole && LastWholeEntryEnd(fd, headEnd, size) < 0) {
    return fail("is damaged beyond its last entries; move it away or name another file");
  }
  if ((info.st_mode & 0777) != 0600 && info.st_uid != ::geteuid() && ::geteuid() != 0) {
    return fail("cannot be made private (" + std::string(std::strerror(EPERM)) + ")");
  }
  return {};
}

HarLog::HarLog(FileDescriptor fd, std::string path, std::string realPath, HarLogOptions options,
               std::int64_t headEnd, std::int64_t tailOffset, bool hasEntries)
    : fd_(std::move(fd)),
      path_(std::move(path)),
      realPath_(std::move(realPath)),
      options_(std::move(options)),
      secrets_({options_.password}, options_.codePage),
      headEnd_(headEnd),
      tailOffset_(tailOffset),
      hasEntries_(hasEntries) {}

HarLog::~HarLog() = default;

std::string HarLog::MaskedUrl(const std::string& url) const {
  const std::size_t question = url.find('?');
  if (question == std::string::npos) return secrets_.Masked(url);
  const std::size_t hash = url.find('#', question);
  std::string masked = secrets_.Masked(std::string_view(url).substr(0, question + 1));
  masked += MaskedForm(std::string_view(url).substr(
      question + 1, hash == std::string::npos ? std::string::npos : hash - question - 1));
  if (hash != std::string::npos) masked += secrets_.Masked(std::string_view(url).substr(hash));
  return masked;
}

std::string HarLog::EntryJson(std::chrono::system_clock::time_point started, const std::string& url,
                              const std::string& body, const PostResult& result,
                              const ExchangeDetails& d) const {
  const bool answered = !result.failed && d.status > 0;
  json query = json::array();
  for (const json& p : Params(QueryOf(url), options_)) query.push_back(p);
  json request = {
      {"method", d.method.empty() ? "POST" : d.method},
      {"url", MaskedUrl(url)},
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

  // What the program sent is masked by its fields above, so that a value that merely equals the
  // password (clientid=1032) stays; everything else is searched for the password in every
  // spelling: a header, a reply that echoes it, an error text.
  Mask(entry["request"]["headers"], secrets_);
  Mask(entry["response"], secrets_);
  if (entry.contains("_error")) Mask(entry["_error"], secrets_);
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
  if (options_.maxBytes > 0 && hasEntries_ &&
      tailOffset_ + static_cast<std::int64_t>(entryJson.size() + kTail.size() + 2) >
          options_.maxBytes) {
    Rotate();
  }
  bytes += hasEntries_ ? "\n," : "\n";
  bytes += entryJson;
  bytes += kTail;
  const bool ok = WriteAt(fd_.get(), bytes, tailOffset_) && fdatasync(fd_.get()) == 0;
  if (!ok) {
    const int error = errno;
    if (!failing_) {
      std::fprintf(stderr, "paydemo: cannot write to HAR file %s (%s); exchanges go unrecorded\n",
                   path_.c_str(), std::strerror(error));
      std::fflush(stderr);
    }
    failing_ = true;
    // Part of the entry may have landed: the tail goes back over it first and the rest is cut
    // after, so that the file stays the whole document it was. Written where the old tail stood,
    // it needs no new space, which a full disk or a size limit would refuse.
    if (WriteAt(fd_.get(), kTail, tailOffset_)) {
      ftruncate(fd_.get(), tailOffset_ + static_cast<std::int64_t>(kTail.size()));
    }
    return false;
  }
  failing_ = false;
  hasEntries_ = true;
  tailOffset_ += static_cast<std::int64_t>(bytes.size() - kTail.size());
  return true;
}

void HarLog::Rotate() {
  const auto fail = [&](const char* step) {
    if (!rotateFailing_) {
      std::fprintf(stderr,
                   "paydemo: cannot start a new HAR file after %s: %s (%s); exchanges go on "
                   "into it, and the next one tries again\n",
                   path_.c_str(), step, std::strerror(errno));
      std::fflush(stderr);
    }
    rotateFailing_ = true;
  };
  // The name tells when the file began: the time of its first entry.
  std::string started = FirstEntryStarted(fd_.get(), headEnd_, tailOffset_);
  if (started.empty()) started = Iso8601(std::chrono::system_clock::now());

  // The new file is made whole and locked under a name of its own, and only then takes the
  // file's name, in one rename: whoever opens the name meets one of this program's locked
  // files at every moment, never a gap another program could fill. A new file that cannot be
  // made whole (a full disk) is removed, and the full one keeps its name until the next try.
  std::string fresh = realPath_ + ".new-XXXXXX";
  FileDescriptor next(::mkostemp(fresh.data(), O_CLOEXEC));
  if (!next.valid()) return fail("creating it");
  const auto discard = [&](const char* step) {
    const int saved = errno;
    ::unlink(fresh.c_str());
    errno = saved;
    fail(step);
  };
  if (!MakeWhole(next.get())) return discard("creating it");
  // The full file gets its second name first, without replacing an earlier file of that name.
  std::string rotated;
  int linked = -1;
  for (int attempt = 1; attempt <= 100 && linked != 0; ++attempt) {
    rotated = RotatedName(realPath_, started, attempt);
    linked = ::link(realPath_.c_str(), rotated.c_str());
    if (linked != 0 && errno != EEXIST) break;
  }
  if (linked == 0) {
    if (::rename(fresh.c_str(), realPath_.c_str()) != 0) {
      const int saved = errno;
      ::unlink(rotated.c_str());
      errno = saved;
      return discard("putting it in place");
    }
  } else if (errno == EPERM || errno == EOPNOTSUPP || errno == ENOSYS) {
    // A file system without hard links: the two files trade names in one step, and the full
    // one then moves on from the new file's passing name.
    if (renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, realPath_.c_str(), RENAME_EXCHANGE) != 0) {
      return discard("putting it in place");
    }
    int moved = -1;
    for (int attempt = 1; attempt <= 100 && moved != 0; ++attempt) {
      rotated = RotatedName(realPath_, started, attempt);
      moved = renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, rotated.c_str(), RENAME_NOREPLACE);
      if (moved != 0 && errno != EEXIST) break;
    }
    // Whole, and under a name that says what it is; it keeps that name rather than be lost.
    if (moved != 0) fail("naming the full one");
  } else {
    return discard("naming the full one");
  }
  fd_ = std::move(next);
  headEnd_ = tailOffset_ = static_cast<std::int64_t>(Head().size());
  hasEntries_ = false;
  rotateFailing_ = false;
}

}  // namespace paydemo
