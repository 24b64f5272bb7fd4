#pragma once
// What the sandbox's service is set up with: shared by the service and its control API.

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/ansi_code_page.h"
#include "core/service_protocol.h"
#include "sandbox/service/login_limiter.h"
#include "sandbox/service/scenarios.h"
#include "sandbox/store/session_store.h"

namespace paydemo::sandbox {

class Replay;
class UpstreamClient;

// How long a recording sandbox gives the service to be looked up, connected to and to finish
// its handshake, before the operation's own limit starts: the programs' own figure.
inline constexpr std::chrono::seconds kUpstreamConnectLimit{40};

struct ServiceConfig {
  ServiceCredentials account;
  std::string baseUrl;  // where the sandbox is reached; links in the outbox start with it
  AnsiCodePage codePage = AnsiCodePage::Default();
  SessionStore::Options store;
  LoginLimiter::Options logins;
  std::chrono::milliseconds maxWait = std::chrono::seconds(300);
  // One line for the operator (failed logins); empty: standard error.
  std::function<void(const std::string&)> log;
  void Log(const std::string& line) const {
    if (log) {
      log(line);
    } else {
      std::fprintf(stderr, "paydemo_sandbox: %s\n", line.c_str());
    }
  }
  // --seed: the failure scenarios' draws of chance and time, the same from run to run.
  std::optional<std::uint64_t> seed;
  // The control API's and the scenario form's secret besides the demo password; empty: only
  // the password.
  std::string controlToken;
  // The sandbox's CA certificate (PEM), which GET /ca.pem gives to whoever asks: it is what
  // clients trust, and no secret. Empty: /ca.pem is not found.
  std::string caCertificatePem;
  // Listening on an address other machines can reach: every page says so.
  bool beyondLoopback = false;
  // The origins a page of the sandbox can have ("https://127.0.0.1:8443", "https://localhost:8443"
  // ...), which alone may send control requests; empty: the base URL's.
  std::vector<std::string> servedOrigins;
  // The integration report: whether its checks run on each answered exchange, and how many
  // findings it keeps.
  bool checks = true;
  std::size_t maxFindings = 10000;
  // Set: the operations and the payer's page are answered from this recording, not the store.
  std::shared_ptr<Replay> replay = nullptr;
  // Set: the operations go to the real service through this client, and the payer to its page.
  std::shared_ptr<UpstreamClient> upstream = nullptr;
};

}  // namespace paydemo::sandbox
