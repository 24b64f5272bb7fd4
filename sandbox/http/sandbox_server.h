#pragma once
// The sandbox service on HTTPS: an event-driven HTTP/1.1 server with bounds on everything a
// client can make it hold (connections, header and body sizes, the time of every phase).

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sandbox/http/fault_certificates.h"
#include "sandbox/http/server_limits.h"
#include "sandbox/service/sandbox_service.h"

struct ssl_ctx_st;

namespace paydemo::sandbox {

struct ServerState;

class SandboxServer {
 public:
  // nullptr with `error` filled when the certificate or key cannot be loaded.
  static std::unique_ptr<SandboxServer> Create(const std::string& certFile,
                                               const std::string& keyFile, ServiceConfig config,
                                               std::string* error,
                                               ServerLimits limits = ServerLimits{});
  ~SandboxServer();
  SandboxServer(const SandboxServer&) = delete;
  SandboxServer& operator=(const SandboxServer&) = delete;

  // Binds and listens; port 0 takes any free port. The port bound, or -1 with `error` filled.
  int Bind(const std::string& host, int port, std::string* error);

  // Serves until Stop(); returns once the server's threads have ended.
  void Run();

  // Answers held checks ("The sandbox is stopping"), stops accepting and reading, lets answers
  // being written finish for at most the grace time, and makes Run() return. Safe from any
  // thread, and more than once.
  void Stop();

  // Before serving: the certificates the certificate faults present. Until they are given,
  // arming one of those faults is refused. Returns the faults whose certificate cannot be used,
  // with why.
  std::vector<std::pair<Fault, std::string>> UseFaultCertificates(
      const std::vector<FaultCertificateFile>& files);

  SandboxService& service();
  // The TLS context every connection starts under, for callbacks set before Run.
  ssl_ctx_st* tlsContext();
  // The base URL must be known before the service is reachable; set after Bind.
  void SetBaseUrl(const std::string& baseUrl);

  struct Counts {
    std::size_t connections = 0;  // open now, refused ones not included
    std::size_t held = 0;         // of them, holding a check
    std::size_t unsent = 0;       // bytes of answers that their sockets have not taken yet
  };
  Counts counts() const;

 private:
  SandboxServer() = default;
  std::shared_ptr<ServerState> impl_;
};

// "https://127.0.0.1:8443", "https://[::1]:8443"; a wildcard address is reached on loopback.
std::string BaseUrlFor(const std::string& host, int port);

}  // namespace paydemo::sandbox
