// The sandbox's HTTP layer, on Boost.Asio and Boost.Beast, with OpenSSL driven directly.
//
// Why these: the sandbox must hold ten thousand checks for minutes while staying quick for
// everyone else, and must not let a slow or hostile client hold anything for long. Asio gives
// an event loop with per-operation timers, so a connection costs a socket, a timer and its TLS
// state, never a thread; a held check is a watcher registered with the session store plus that
// timer, woken by the session's event or its deadline. Beast's request parser is strict about
// framing (conflicting lengths, bad chunking) and has header and body limits built in; it is
// fed from our own buffer, so a held check holds no read buffer (a kept-alive connection keeps a
// small one for its next request). TLS (tls_socket.h) is OpenSSL on the non-blocking socket
// (Asio waits for readiness) rather than Asio's TLS stream, whose two fixed 17 KiB buffers per
// connection would cost more than the rest of a held check together; with
// SSL_MODE_RELEASE_BUFFERS an idle connection keeps no TLS record buffers either. All of it is in
// Debian (libboost-dev, header-only here; libssl-dev). libmicrohttpd, the other event-driven server
// in Debian, speaks TLS through GnuTLS only: a second TLS stack beside the OpenSSL that issues and
// checks the sandbox's certificates everywhere else.

#include "sandbox/http/sandbox_server.h"

#include <malloc.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sched.h>

// Before Asio, whose headers use std::exchange without including it.
#include <utility>

#include <algorithm>
#include <boost/asio.hpp>
#include <thread>
#include <vector>

#include "core/key_exchange.h"
#include "sandbox/http/connection.h"
#include "sandbox/http/served_origins.h"
#include "sandbox/http/server_state.h"

namespace paydemo::sandbox {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Refused connections are answered 503 with a TLS handshake of their own; a few hundred of them
// at once are plenty to tell clients, and past that they are closed unanswered.
constexpr std::size_t kMaxRefusing = 256;
constexpr std::size_t kAcceptBatch = 64;
// ECDHE with AES-GCM or ChaCha20-Poly1305, for the EC key the sandbox issues and for an RSA key
// put in its place.
constexpr const char* kTls12Suites =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

unsigned IoThreads(unsigned asked) {
  if (asked > 0) return asked;
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  int n = 0;
  if (sched_getaffinity(0, sizeof cpus, &cpus) == 0) n = CPU_COUNT(&cpus);
  if (n <= 0) n = static_cast<int>(std::thread::hardware_concurrency());
  return static_cast<unsigned>(std::clamp(n, 1, 4));
}

std::string PeerAddress(const tcp::socket& socket) {
  boost::system::error_code ec;
  const auto endpoint = socket.remote_endpoint(ec);
  if (ec) return "";
  auto address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  return address.to_string();
}

}  // namespace

void ServerState::Accept() {
  // A plain pointer: the event loops are the server state's own, so no handler outlives it, and a
  // shared one would keep the state alive through its own pending handlers.
  Loop* loop = &PickHandshakeLoop();
  acceptor.async_accept(
      asio::make_strand(loop->context),
      [self = this, loop](const boost::system::error_code& ec, tcp::socket socket) {
        if (!self->acceptor.is_open()) return;
        if (ec) {
          // Out of descriptors or memory: pause rather than spin, then go on accepting.
          self->acceptPause.expires_after(std::chrono::milliseconds(50));
          self->acceptPause.async_wait([self](const boost::system::error_code& e) {
            if (!e) self->Accept();
          });
          return;
        }
        self->Accepted(std::move(socket), *loop);
        // The rest of the queue is taken now, not one connection per turn of the loop.
        for (std::size_t i = 0; i < kAcceptBatch && self->acceptor.is_open(); ++i) {
          Loop& next = self->PickHandshakeLoop();
          tcp::socket more(asio::make_strand(next.context));
          boost::system::error_code e;
          self->acceptor.accept(more, e);
          if (e) break;
          self->Accepted(std::move(more), next);
        }
        self->Accept();
      });
}

void ServerState::Accepted(tcp::socket socket, Loop& handshakeLoop) {
  boost::system::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  if (limits.socketSendBuffer > 0) {
    socket.set_option(asio::socket_base::send_buffer_size(limits.socketSendBuffer), ec);
  }
  std::string peer = PeerAddress(socket);
  bool counted = false, refuse = false;
  {
    std::lock_guard lock(mutex);
    if (stopping) return;
    auto& mine = perAddress[peer];
    if (connections >= limits.maxConnections || mine >= limits.maxPerAddress) {
      if (mine == 0) perAddress.erase(peer);
      if (refusing >= kMaxRefusing) return;
      ++refusing;
      refuse = true;
    } else {
      ++connections;
      ++mine;
      counted = true;
    }
  }
  StartConnection(*this, std::move(socket), std::move(peer), counted, refuse, handshakeLoop);
}

void ServerState::Trim() {
  const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now().time_since_epoch())
                               .count();
  std::int64_t last = lastTrim.load();
  if (now - last < 1000 || !lastTrim.compare_exchange_strong(last, now)) return;
  ::malloc_trim(0);
}

void ServerState::Closed(Connection* c, const std::string& peer, bool counted, bool wasHeld) {
  std::lock_guard lock(mutex);
  open.erase(c);
  if (!counted) {
    --refusing;
  } else {
    --connections;
    if (wasHeld) {
      --held;
    } else if (auto it = perAddress.find(peer); it != perAddress.end() && --it->second == 0) {
      perAddress.erase(it);
    }
  }
  if (open.empty()) allClosed.notify_all();
}

void ServerState::HoldStarted(const std::string& peer) {
  std::lock_guard lock(mutex);
  ++held;
  if (auto it = perAddress.find(peer); it != perAddress.end() && --it->second == 0) {
    perAddress.erase(it);
  }
}

void ServerState::HoldEnded(const std::string& peer) {
  std::lock_guard lock(mutex);
  --held;
  ++perAddress[peer];
}

std::unique_ptr<SandboxServer> SandboxServer::Create(const std::string& certFile,
                                                     const std::string& keyFile,
                                                     ServiceConfig config, std::string* error,
                                                     ServerLimits limits) {
  std::unique_ptr<SandboxServer> s(new SandboxServer());
  s->impl_ = std::make_shared<ServerState>(std::move(config), limits, IoThreads(limits.threads));
  SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  const bool loaded =
      ctx && SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) == 1 &&
      SSL_CTX_use_certificate_chain_file(ctx.get(), certFile.c_str()) == 1 &&
      SSL_CTX_use_PrivateKey_file(ctx.get(), keyFile.c_str(), SSL_FILETYPE_PEM) == 1 &&
      SSL_CTX_check_private_key(ctx.get()) == 1;
  ERR_clear_error();
  if (!loaded) {
    if (error) *error = "cannot load the TLS certificate " + certFile + " or its key " + keyFile;
    return nullptr;
  }
  // Idle connections give their record buffers back; no client resumes sessions, so neither a
  // cache nor tickets (TLS 1.2's nor 1.3's) are kept or issued for them. TLS 1.2 offers only
  // forward-secret AEAD suites, in the server's order, whatever a client prefers; TLS 1.3 has
  // no other kind.
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE |
                                  SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION |
                                     SSL_OP_NO_TICKET | SSL_OP_CIPHER_SERVER_PREFERENCE);
  SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
  SSL_CTX_set_num_tickets(ctx.get(), 0);
  if (SSL_CTX_set_cipher_list(ctx.get(), kTls12Suites) != 1) {
    ERR_clear_error();
    if (error) *error = "OpenSSL offers none of the TLS 1.2 suites the sandbox uses";
    return nullptr;
  }
  // The key exchange is the sandbox's own choice rather than the machine's OpenSSL settings',
  // which may put P-384 first at several times the CPU of X25519 per handshake, unless it is
  // asked to take theirs. P-256 is for clients without X25519; the signature is the ECDSA P-256
  // of the key the sandbox issues.
  if (!limits.systemKeyExchange && SSL_CTX_set1_groups_list(ctx.get(), kKeyExchangeGroups) != 1) {
    ERR_clear_error();
    if (error)
      *error = std::string("OpenSSL offers none of the key exchange groups ") + kKeyExchangeGroups;
    return nullptr;
  }
  s->impl_->ssl = std::move(ctx);
  return s;
}

SandboxServer::~SandboxServer() {
  // Stop fails only when memory runs out; a destructor then still ends, leaving the io threads
  // to end with the process.
  try {
    if (impl_) Stop();
  } catch (...) {
  }
}

int SandboxServer::Bind(const std::string& host, int port, std::string* error) {
  auto& acceptor = impl_->acceptor;
  boost::system::error_code ec;
  const auto fail = [&](const boost::system::error_code& why) {
    if (error) {
      *error = "cannot listen on " + host + ":" + std::to_string(port);
      if (why == asio::error::address_in_use) {
        *error += ": the port is in use";
      } else if (why) {
        *error += ": " + why.message();
      }
    }
    boost::system::error_code ignored;
    acceptor.close(ignored);
    return -1;
  };
  const auto address = asio::ip::make_address(host, ec);
  if (ec) return fail(ec);
  const tcp::endpoint endpoint(address, static_cast<unsigned short>(port));
  if (acceptor.open(endpoint.protocol(), ec)) return fail(ec);
  if (acceptor.set_option(tcp::acceptor::reuse_address(true), ec)) return fail(ec);
  if (acceptor.bind(endpoint, ec)) return fail(ec);
  if (acceptor.listen(SOMAXCONN, ec)) return fail(ec);
  if (acceptor.non_blocking(true, ec)) return fail(ec);
  const int bound = acceptor.local_endpoint().port();
  impl_->service.SetBeyondLoopback(!address.is_loopback());
  impl_->service.SetServedOrigins(OriginsServed(address, bound));
  return bound;
}

void SandboxServer::Run() {
  auto impl = impl_;
  asio::dispatch(impl->accepting, [impl = impl.get()] { impl->Accept(); });
  std::vector<std::thread> more;
  more.reserve(impl->handshakeLoops.size() + impl->servingLoops.size());
  for (auto* loops : {&impl->handshakeLoops, &impl->servingLoops}) {
    for (auto& loop : *loops) more.emplace_back([impl, l = loop.get()] { l->context.run(); });
  }
  impl->acceptLoop.context.run();
  for (auto& t : more) t.join();
}

void SandboxServer::Stop() {
  auto impl = impl_;
  {
    std::lock_guard lock(impl->mutex);
    if (impl->stopping) return;
    impl->stopping = true;
    impl->stopped = true;
  }
  // Held checks are answered first: their watchers post the answers to their connections.
  impl->service.Shutdown();
  asio::post(impl->accepting, [impl = impl.get()] {
    boost::system::error_code ec;
    impl->acceptor.close(ec);
    impl->acceptPause.cancel();
    std::lock_guard lock(impl->mutex);
    for (Connection* c : impl->open) StopConnection(*c);
  });
  {
    std::unique_lock lock(impl->mutex);
    impl->allClosed.wait_for(lock, impl->limits.stopGrace, [&] { return impl->open.empty(); });
  }
  for (auto* loops : {&impl->handshakeLoops, &impl->servingLoops}) {
    for (auto& loop : *loops) {
      loop->work.reset();
      loop->context.stop();
    }
  }
  impl->acceptLoop.work.reset();
  impl->acceptLoop.context.stop();
}

std::vector<std::pair<Fault, std::string>> SandboxServer::UseFaultCertificates(
    const std::vector<FaultCertificateFile>& files) {
  std::vector<std::pair<Fault, std::string>> problems;
  impl_->faults.Load(files, &problems);
  for (Fault f : kAllFaults) {
    if (IsCertificateFault(f) && impl_->faults.Has(f)) impl_->service.scenarios().SetAvailable(f);
  }
  for (const auto& [fault, why] : problems) impl_->service.scenarios().SetUnavailable(fault, why);
  return problems;
}

SandboxService& SandboxServer::service() { return impl_->service; }

ssl_ctx_st* SandboxServer::tlsContext() { return impl_->ssl.get(); }

void SandboxServer::SetBaseUrl(const std::string& baseUrl) { impl_->service.SetBaseUrl(baseUrl); }

SandboxServer::Counts SandboxServer::counts() const {
  std::lock_guard lock(impl_->mutex);
  return {impl_->connections, impl_->held, impl_->unsent.load()};
}

std::string BaseUrlFor(const std::string& host, int port) {
  std::string reachable = host;
  if (host == "0.0.0.0") reachable = "127.0.0.1";
  if (host == "::") reachable = "::1";
  if (reachable.find(':') != std::string::npos) reachable = "[" + reachable + "]";
  return "https://" + reachable + ":" + std::to_string(port);
}

}  // namespace paydemo::sandbox
