#pragma once
// The recording proxy's client to the real service: one HTTPS POST per call, on a loop and a
// thread of its own (no thread per call), over TLS verified against the system's CAs and an
// optional extra one, with the time limits the merchant's programs give each exchange. What
// it hands back is the service's answer as it came, or, when the call failed, a 502 or 504
// with one line that says which way.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "sandbox/store/records.h"

namespace paydemo::sandbox {

// "https://HOST[:PORT]" taken apart; nullopt with `error` filled when it is not that (another
// scheme, a path, a user name, no host).
struct UpstreamOrigin {
  std::string host;  // a name, or an IP address (IPv6 without its brackets)
  int port = 443;
  std::string origin;  // "https://HOST[:PORT]" as given, without a trailing "/"
};
std::optional<UpstreamOrigin> ParseUpstreamOrigin(const std::string& url, std::string* error);

struct UpstreamReply {
  int status = 0;  // the service's; 502 or 504 when `failure` is set
  std::string contentType, body;
  std::string location;  // a redirect's, as it came
  std::string failure;   // one line, "" when the service answered
  UpstreamTimings timings;
};

// Longest answer taken from the service: its replies are small XML documents.
inline constexpr std::size_t kMaxUpstreamBody = 1024 * 1024;

class UpstreamClient {
 public:
  struct Options {
    UpstreamOrigin origin;
    std::string caFile;  // "" for the system's CAs alone
    // Looking the host up, connecting and the handshake together, before the call's own limit.
    std::chrono::milliseconds connectLimit = std::chrono::seconds(40);
    // Connections kept open between calls, each for at most `idleTime`.
    std::size_t keepIdle = 16;
    std::chrono::milliseconds idleTime = std::chrono::seconds(4);
  };
  // nullptr with `error` filled when the extra CA cannot be loaded.
  static std::unique_ptr<UpstreamClient> Create(Options options, std::string* error);
  // Calls still running are cancelled; their `done` is not called.
  ~UpstreamClient();
  UpstreamClient(const UpstreamClient&) = delete;
  UpstreamClient& operator=(const UpstreamClient&) = delete;

  using Done = std::function<void(UpstreamReply)>;
  // Posts `body` to `path` on the service. `done` is called once, on the client's own thread,
  // unless the call is cancelled first: the returned function cancels it, from any thread, and
  // ends its connection.
  std::function<void()> Post(const std::string& path, const std::string& contentType,
                             std::string body, std::chrono::milliseconds limit, Done done);

  const UpstreamOrigin& origin() const;
  // Calls started and not yet ended, for tests.
  std::size_t running() const;

  struct Impl;

 private:
  UpstreamClient() = default;
  std::shared_ptr<Impl> impl_;
};

}  // namespace paydemo::sandbox
