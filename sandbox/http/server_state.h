#pragma once
// What the HTTP server and its connections share: the service, the limits and what counts
// against them, the TLS context, and the two event loops. For http/ alone.

#include <openssl/ssl.h>

// Before Asio, whose headers use std::exchange without including it.
#include <utility>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "core/c_handle.h"
#include "sandbox/http/connection_faults.h"
#include "sandbox/http/server_limits.h"
#include "sandbox/service/sandbox_service.h"

namespace paydemo::sandbox {

class Connection;

using SslCtxPtr = Owned<SSL_CTX, SSL_CTX_free>;

struct ServerState {
  ServerState(ServiceConfig config, ServerLimits l) : service(std::move(config)), limits(l) {}

  // Declared before the io_context, so that they outlive the connections it destroys.
  SandboxService service;
  const ServerLimits limits;
  SslCtxPtr ssl;
  ConnectionFaultKit faults;  // set before serving
  mutable std::mutex mutex;
  std::condition_variable allClosed;
  std::size_t connections = 0, held = 0, refusing = 0;
  std::atomic<std::size_t> unsent{0};  // see ServerLimits::maxUnsent
  std::atomic<std::int64_t> lastTrim{0};
  std::unordered_map<std::string, std::size_t> perAddress;
  std::unordered_set<Connection*> open;
  bool stopping = false;
  std::atomic<bool> stopped{false};  // the same, for connections to read without the mutex

  // Connections are accepted and their TLS handshakes made on an event loop of their own, so
  // that neither waits behind the requests of connections already kept alive; a connection
  // whose handshake is done moves to `io` for its requests.
  boost::asio::io_context io;
  boost::asio::io_context handshakes;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> ioWork =
      boost::asio::make_work_guard(io);
  boost::asio::strand<boost::asio::io_context::executor_type> accepting =
      boost::asio::make_strand(handshakes);
  boost::asio::ip::tcp::acceptor acceptor{accepting};
  boost::asio::steady_timer acceptPause{accepting};

  void Accept();
  void Accepted(boost::asio::ip::tcp::socket socket);
  void Closed(Connection* c, const std::string& peer, bool counted, bool wasHeld);
  // A held check counts in all, not against its address (ServerLimits::maxPerAddress).
  void HoldStarted(const std::string& peer);
  void HoldEnded(const std::string& peer);
  // Counts `size` bytes against maxUnsent; false when they do not fit while others have some
  // reserved.
  bool TryReserveUnsent(std::size_t size) {
    std::size_t now = unsent.load();
    do {
      if (now != 0 && now + size > limits.maxUnsent) return false;
    } while (!unsent.compare_exchange_weak(now, now + size));
    return true;
  }
  // At most once a second: free pages of every allocator arena back to the system.
  void Trim();
};

}  // namespace paydemo::sandbox
