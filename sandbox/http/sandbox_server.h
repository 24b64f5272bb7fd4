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
#include "sandbox/service/sandbox_service.h"

struct ssl_ctx_st;

namespace paydemo::sandbox {

struct ServerLimits {
  std::size_t maxRequestLine = 8 * 1024;  // method, target and version
  std::size_t maxHeaderLine = 8 * 1024;   // one header's name and value
  std::size_t maxHeaders = 100;
  std::size_t maxHeaderBytes = 32 * 1024;  // the whole block, request line included
  std::size_t maxBody = kMaxRequestBody;
  // The TLS handshake and a whole header block must arrive within `headerTime` of the
  // connection or of a request's first byte, a body within `bodyTime` of its header, and a
  // kept-alive connection must start its next request within `idleTime`.
  std::chrono::milliseconds headerTime = std::chrono::seconds(10);
  std::chrono::milliseconds bodyTime = std::chrono::seconds(10);
  std::chrono::milliseconds idleTime = std::chrono::seconds(5);
  std::chrono::milliseconds writeTime = std::chrono::seconds(10);
  // Connections at once, in all and per client address; a held check counts only in all, since
  // it has logged in and each merchant may hold a check on every session. Past either, 503.
  std::size_t maxConnections = 16384;
  std::size_t maxPerAddress = 4096;
  std::size_t maxRequestsPerConnection = 1000;
  // Answer bytes written to no socket yet, all connections together. A connection holds one
  // answer at a time; one that would take the total past this while others still hold theirs
  // (clients that ask for the request log's HAR and never read it) is answered 503 instead.
  std::size_t maxUnsent = 64 * 1024 * 1024;
  // Each socket's send buffer in the kernel, fixed rather than grown to megabytes per client on
  // its own; 0 leaves the system's.
  int socketSendBuffer = 256 * 1024;
  // After Stop, how long answers still being written may take before the server ends anyway.
  std::chrono::milliseconds stopGrace = std::chrono::milliseconds(1000);
  unsigned threads = 0;  // 0: one per CPU the process may run on, at most 4
};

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
  friend class Connection;
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// "https://127.0.0.1:8443", "https://[::1]:8443"; a wildcard address is reached on loopback.
std::string BaseUrlFor(const std::string& host, int port);

}  // namespace paydemo::sandbox
