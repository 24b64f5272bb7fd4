#pragma once
// One synchronous HTTPS POST of a form-encoded body with a time limit.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace paydemo {

// What a failing transport step reports: a 32-bit number and a description.
struct TransportError {
  std::int32_t number = 0;
  std::string description;
};

// What a recorder needs of one exchange beyond its result, as the client saw it. Times are
// libcurl's: microseconds from the start of the exchange to the end of each phase, 0 for a
// phase that was not reached.
struct ExchangeDetails {
  std::string method;
  std::string requestHttpVersion;                                   // "HTTP/1.1"
  std::vector<std::pair<std::string, std::string>> requestHeaders;  // as sent
  long status = 0;
  std::string statusText;
  std::string responseHttpVersion;
  std::vector<std::pair<std::string, std::string>> responseHeaders;
  std::string contentType;
  std::int64_t bodyBytes = 0;
  std::string serverIp;
  std::int64_t nameLookupUs = 0, connectUs = 0, tlsDoneUs = 0, requestReadyUs = 0, firstByteUs = 0,
               totalUs = 0;
};

// The HTTP client that PostForm drives; one object per call. Each step returns the error it
// failed with, or nullopt on success.
class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  // Limits in milliseconds, in this order: resolve, connect, send, receive.
  virtual std::optional<TransportError> setTimeouts(std::int32_t resolveMs, std::int32_t connectMs,
                                                    std::int32_t sendMs,
                                                    std::int32_t receiveMs) = 0;
  virtual std::optional<TransportError> open(std::string_view method, std::string_view url,
                                             bool async) = 0;
  virtual std::optional<TransportError> setRequestHeader(std::string_view name,
                                                         std::string_view value) = 0;
  // Blocks until the whole reply has arrived or a limit or failure has ended the exchange.
  virtual std::optional<TransportError> send(std::string_view body) = 0;
  // The reply body as UTF-8 text; nullopt when it cannot be read as text.
  virtual std::optional<std::string> responseText() = 0;
  // What the last send saw, for a recorder; nullopt from a client that keeps nothing.
  virtual std::optional<ExchangeDetails> details() const { return std::nullopt; }
};

// Makes one transport per call, or says why it could not.
struct TransportOrError {
  std::unique_ptr<HttpTransport> transport;  // null exactly when `error` is set
  std::optional<TransportError> error;
};
using HttpTransportFactory = std::function<TransportOrError()>;

// TLS options of the production transport. Certificate and host-name checks are always on;
// `caFile` (PEM) is an extra trust anchor beside the system store, e.g. the sandbox's CA.
struct TlsOptions {
  std::string caFile;
};
// With `keepDetails`, every transport keeps the headers it sent and received and libcurl's
// timings for details(); without, it spends nothing on them. `abandon`, when given, ends an
// exchange in progress within about a tenth of a second of turning true, with
// CURLE_ABORTED_BY_CALLBACK: a window that closes mid-call need not wait for the call's limit.
HttpTransportFactory CurlTransportFactory(
    TlsOptions options, bool keepDetails = false,
    std::shared_ptr<const std::atomic<bool>> abandon = nullptr);

// What one exchange gave. `failed` says the transport failed; `text` is then the "E*" text.
// A service body is never taken for a failure, whatever it looks like: only the transport
// knows whether the exchange failed, so it says so here rather than in the text's shape.
struct PostResult {
  std::string text;
  bool failed = false;
};

// The longest reply body that PostForm takes, in bytes. Replies of this protocol are a few
// KiB; 256 KiB leaves room for a verbose proxy's page while keeping both the memory an exchange
// can claim and the time a reply takes to parse small. A longer body ends the exchange as a
// transport failure (libcurl's write error).
inline constexpr std::size_t kReplyBodyLimitBytes = 256 * 1024;

// Posts `body` to `url`. Returns the reply body, or (failed) "E*Cannot_create_xmlhttp:<n>:<text>"
// when no client could be made, or "E*Error:<n>:<text>" for the last of
// open/setRequestHeader/send that failed, or "" when the reply body cannot be read. Never throws.
// With `details`, what the transport saw is copied there before it is released.
PostResult PostForm(const std::string& url, const std::string& body, std::int32_t timeLimitSeconds,
                    const HttpTransportFactory& factory, ExchangeDetails* details = nullptr);

// The network seam of the session code: (url, body, time limit in seconds) -> what came back.
// Production binds PostForm to a factory; tests pass a recorder.
using FormPoster = std::function<PostResult(const std::string& url, const std::string& body,
                                            std::int32_t timeLimitSeconds)>;
// MakeFormPoster (core/form_poster.h) binds PostForm to a factory and, optionally, a HAR file.

}  // namespace paydemo
