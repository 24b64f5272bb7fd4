#pragma once
// The payment-session service as the sandbox plays it: the four posted operations, the payer's
// page and the dashboard. Handle() knows nothing of sockets, so that tests can call it directly;
// Install() puts it behind a cpp-httplib server.

#include <chrono>
#include <map>
#include <string>

#include "core/ansi_code_page.h"
#include "core/service_protocol.h"
#include "sandbox/session_store.h"

namespace httplib {
class Server;
}

namespace paydemo::sandbox {

inline constexpr std::size_t kMaxRequestBody = 64 * 1024;

struct ServiceConfig {
  ServiceCredentials account;
  std::string baseUrl;  // where the sandbox is reached; links in the outbox start with it
  AnsiCodePage codePage = AnsiCodePage::Default();
  SessionStore::Options store;
  std::chrono::milliseconds maxWait = std::chrono::seconds(300);
};

struct HttpAsk {
  std::string method;  // "GET", "POST", ...
  std::string path;
  std::multimap<std::string, std::string> query;  // already decoded
  std::string body;                               // as it came
};

struct HttpAnswer {
  int status = 200;
  std::string contentType;
  std::string body;
  std::multimap<std::string, std::string> headers;
};

class SandboxService {
 public:
  explicit SandboxService(ServiceConfig config);

  HttpAnswer Handle(const HttpAsk& ask);

  // Routes every path of Handle() through `server`, with 404, 405 and 413 answered there.
  void Install(httplib::Server& server);

  // Held checks answer at once; later ones do not wait.
  void Shutdown() { store_.Shutdown(); }

  // Before serving only: links in the outbox start with it.
  void SetBaseUrl(std::string baseUrl) { config_.baseUrl = std::move(baseUrl); }

  SessionStore& store() { return store_; }
  const ServiceConfig& config() const { return config_; }

 private:
  using Form = std::map<std::string, std::string>;
  Form DecodeForm(const std::string& body) const;
  // "" when the account matches; otherwise what is wrong, for the reply's description.
  std::string CheckAccount(const Form& form, bool withSiteAndPrice) const;

  HttpAnswer CreateSession(const Form& form);
  HttpAnswer SendSession(const Form& form);
  HttpAnswer CheckSession(const Form& form);
  HttpAnswer CancelSession(const Form& form);
  HttpAnswer ShowSession(const std::string& sessionId);
  HttpAnswer PaySession(const std::string& body);
  HttpAnswer Dashboard();
  HttpAnswer DashboardJson();

  ServiceConfig config_;
  SessionStore store_;
};

}  // namespace paydemo::sandbox
