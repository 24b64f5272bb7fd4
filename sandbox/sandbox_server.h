#pragma once
// The sandbox service behind cpp-httplib's TLS server, with one thread per connection so that
// hundreds of held checks do not keep other requests waiting.

#include <memory>
#include <string>

#include "sandbox/sandbox_service.h"

namespace paydemo::sandbox {

class SandboxServer {
 public:
  // nullptr with `error` filled when the certificate or key cannot be loaded.
  static std::unique_ptr<SandboxServer> Create(const std::string& certFile,
                                               const std::string& keyFile, ServiceConfig config,
                                               std::string* error);
  ~SandboxServer();
  SandboxServer(const SandboxServer&) = delete;
  SandboxServer& operator=(const SandboxServer&) = delete;

  // Binds and listens; port 0 takes any free port. The port bound, or -1 with `error` filled.
  int Bind(const std::string& host, int port, std::string* error);

  // Serves until Stop(); returns once every connection has ended.
  void Run();

  // Answers held checks at once and stops accepting; safe from any thread, and more than once.
  void Stop();

  SandboxService& service();
  // The base URL must be known before the service is reachable; set after Bind.
  void SetBaseUrl(const std::string& baseUrl);

 private:
  SandboxServer() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// "https://127.0.0.1:8443", "https://[::1]:8443"; a wildcard address is reached on loopback.
std::string BaseUrlFor(const std::string& host, int port);

}  // namespace paydemo::sandbox
