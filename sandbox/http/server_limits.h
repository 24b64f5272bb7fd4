#pragma once
// The bounds on everything a client can make the sandbox's HTTP server hold: connections, header
// and body sizes, the time of every phase, and answer bytes not yet sent.

#include <chrono>
#include <cstddef>

#include "sandbox/service/sandbox_service.h"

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
  // The TLS key exchange as the machine's OpenSSL settings choose it, instead of X25519 and then
  // P-256 (PAYDEMO_KEY_EXCHANGE=system).
  bool systemKeyExchange = false;
};

}  // namespace paydemo::sandbox
