#pragma once
// What the sandbox's service is set up with, and what the HTTP layer hands it and gets back for
// each request: shared by the service and its control API.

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
#include "sandbox/pages/status_pages.h"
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

struct HttpAsk {
  std::string method;  // "GET", "POST", ...
  std::string path;
  std::multimap<std::string, std::string> query;  // already decoded
  std::string body;                               // as it came
  std::string peer;                               // the client's address
  // The few headers the control API looks at, by lower-case name: host, origin,
  // sec-fetch-site, content-type, authorization.
  std::map<std::string, std::string> headers = {};
};

// A check that waits for news: the HTTP layer holds it with SessionStore::Watch and a timer,
// and answers it with SandboxService::AnswerCheck.
struct HeldCheck {
  std::string sessionId;
  bool waitForCompleted = false;
  std::chrono::steady_clock::time_point deadline;
};

// An answer that waits for the store's write of what it reports: the HTTP layer calls it once
// with a function that it then calls, from any thread, with what makes the answer. That maker
// is meant to run on the connection's own thread, so that the store's writer only hands over.
using AnswerMaker = std::function<HttpAnswer()>;
using LaterAnswer = std::function<void(std::function<void(AnswerMaker)>)>;

struct Outcome {
  HttpAnswer answer;              // when neither `held` nor `later` is set
  std::optional<HeldCheck> held;  // a check to hold
  Delivery delivery = {};         // how the answer travels, when a scenario says so
  LaterAnswer later = {};         // an answer that comes once a write is saved
  std::string fault = {};         // the failure scenario that hit the request, for the log
  // With `later`: the latest the answer may come (default: the write limit), and what ends the
  // work behind it when the client leaves first.
  std::chrono::steady_clock::time_point laterBy = {};
  std::function<void()> cancel = {};
};

}  // namespace paydemo::sandbox
