#pragma once
// Records every exchange of a program run as one entry of a HAR 1.2 file (the HTTP Archive that
// browsers' developer tools export and import), so that what went over the wire can be kept,
// diffed and handed on. The password never reaches the file.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "core/ansi_code_page.h"
#include "core/file_io.h"
#include "core/post_form.h"
#include "core/secret_mask.h"

namespace paydemo {

// What every entry of a HAR file replaces the password by.
inline constexpr const char* kHarPasswordMask = kSecretMask.data();

// A HAR entry's startedDateTime: local time with milliseconds and the zone's offset,
// "2026-12-23T16:07:11.042+01:00".
std::string HarDateTime(std::chrono::system_clock::time_point at);

// [log] har_max_mb when the settings do not say.
inline constexpr std::int64_t kDefaultHarMaxBytes = 64LL * 1024 * 1024;

struct HarLogOptions {
  // Replaced in the form's password field, and in every spelling the wire can give it anywhere
  // else (see core/secret_mask.h); "" masks nothing.
  std::string password;
  AnsiCodePage codePage = AnsiCodePage::Default();  // to decode the form for postData.params
  std::string comment;  // every entry's comment: the program that recorded it
  // Past this size the file is renamed with the time of its first entry in its name
  // ("exchanges-20261223-160711.har") and a new one begins; 0: it grows without end.
  std::int64_t maxBytes = kDefaultHarMaxBytes;
};

class HarLog {
 public:
  // Opens (creating it with mode 0600) or continues the HAR file at `path`. A file that exists
  // must be one this class wrote; one cut short by a kill is mended back to its last whole
  // entry. Only its head and its end are read. What a rotation cut short by a kill left beside
  // it ("exchanges.har.new-XXXXXX") is put right: removed when it holds no exchange, else given
  // the name the rotation was giving it. nullptr, with `error` saying why in one line, when that
  // cannot be done; a file refused is left as it was.
  static std::shared_ptr<HarLog> Open(const std::string& path, HarLogOptions options,
                                      std::string* error);
  // Whether Open would take `path`, judged without creating, mending or locking anything:
  // "" when it would, else the one line Open would fail with.
  [[nodiscard]] static std::string Check(const std::string& path);
  ~HarLog();
  HarLog(const HarLog&) = delete;
  HarLog& operator=(const HarLog&) = delete;

  // Appends the entry of one exchange. Never throws; a failed write is told on standard error in
  // one line (once until a write succeeds again) and the caller's flow goes on.
  void Record(std::chrono::system_clock::time_point started, const std::string& url,
              const std::string& body, const PostResult& result, const ExchangeDetails& details);

  // The entry Record would append, as one line of JSON (for tests and the benchmark).
  std::string EntryJson(std::chrono::system_clock::time_point started, const std::string& url,
                        const std::string& body, const PostResult& result,
                        const ExchangeDetails& details) const;

  const std::string& path() const { return path_; }

 private:
  HarLog(FileDescriptor fd, std::string path, std::string realPath, HarLogOptions options,
         std::int64_t headEnd, std::int64_t tailOffset, bool hasEntries);
  bool Append(const std::string& entryJson);
  void Rotate();  // with mutex_ held
  std::string MaskedUrl(const std::string& url) const;

  FileDescriptor fd_;
  std::string path_;
  std::string realPath_;  // symlinks resolved: where a full file is renamed
  HarLogOptions options_;
  SecretMask secrets_;
  std::mutex mutex_;
  std::int64_t headEnd_;     // where the head's line ends
  std::int64_t tailOffset_;  // where the closing tail begins
  bool hasEntries_;
  bool failing_ = false;
  bool rotateFailing_ = false;
};

}  // namespace paydemo
