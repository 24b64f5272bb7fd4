#pragma once
// What the HTTP server and its connections share: the service, the limits and what counts
// against them, the TLS context, and the event loops. For http/ alone.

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
#include <vector>

#include "core/c_handle.h"
#include "sandbox/http/connection_faults.h"
#include "sandbox/http/server_limits.h"
#include "sandbox/service/sandbox_service.h"

namespace paydemo::sandbox {

class Connection;

using SslCtxPtr = Owned<SSL_CTX, SSL_CTX_free>;

struct ServerState {
  // `loops` handshake loops and as many serving loops.
  ServerState(ServiceConfig config, ServerLimits l, unsigned loops)
      : service(std::move(config)), limits(l) {
    for (unsigned i = 0; i < loops; ++i) {
      servingLoops.push_back(std::make_unique<Loop>());
      handshakeLoops.push_back(std::make_unique<Loop>());
    }
  }

  // Declared before the event loops, so that they outlive the connections the loops destroy.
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

  // An event loop with a thread of its own. A loop of several threads wakes an idle one of them
  // for each handler posted: a connection's few steps then cost about nine thread switches
  // (measured), where one thread that runs what it posts itself costs about five.
  struct Loop {
    // First, so that it outlives the connections that the loop's end destroys.
    std::atomic<std::size_t> handshaking{0};  // connections in their handshake on this loop
    boost::asio::io_context context{1};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work =
        boost::asio::make_work_guard(context);
  };
  // Connections are accepted on a loop of their own and make their TLS handshakes on others, so
  // that neither waits behind the requests of connections already kept alive; a connection
  // whose handshake is done moves to a serving loop for its requests. With both kinds busy, the
  // scheduler shares the CPUs between newcomers and kept-alive clients. Declared in this order
  // so that a loop is destroyed after the loops whose handlers may still hold its connections.
  std::vector<std::unique_ptr<Loop>> servingLoops;
  std::vector<std::unique_ptr<Loop>> handshakeLoops;
  Loop acceptLoop;
  std::atomic<std::size_t> nextServing{0}, nextHandshake{0};
  boost::asio::strand<boost::asio::io_context::executor_type> accepting =
      boost::asio::make_strand(acceptLoop.context);
  boost::asio::ip::tcp::acceptor acceptor{accepting};
  boost::asio::steady_timer acceptPause{accepting};

  // The handshake loop with the fewest handshakes under way (from a turning start, for ties), so
  // that a handshake held up on its thread (a slow key, a fault's) keeps newcomers off that loop.
  Loop& PickHandshakeLoop() {
    const std::size_t n = handshakeLoops.size();
    const std::size_t start = nextHandshake++ % n;
    std::size_t best = start;
    for (std::size_t i = 1; i < n; ++i) {
      const std::size_t k = (start + i) % n;
      if (handshakeLoops[k]->handshaking < handshakeLoops[best]->handshaking) best = k;
    }
    return *handshakeLoops[best];
  }
  boost::asio::io_context& PickServingLoop() {
    return servingLoops[nextServing++ % servingLoops.size()]->context;
  }

  void Accept();
  void Accepted(boost::asio::ip::tcp::socket socket, Loop& handshakeLoop);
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
