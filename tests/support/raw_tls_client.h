#pragma once
// A TLS client that sends exactly the bytes a test gives it, for requests no well-behaved HTTP
// client would make, and for plain ones where a test wants the status and headers as they came.
// Without a CA file it trusts any certificate (what is tested then is the server's HTTP, not
// TLS); with one it checks the chain and that the certificate is for 127.0.0.1.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/plain_text.h"

namespace paydemo::testing {

class RawTlsClient {
 public:
  using Clock = std::chrono::steady_clock;

  // Connects from `source` (any 127.x.y.z address is this machine) to 127.0.0.1:`port` and
  // completes the handshake; nullptr when either fails within `limit`, or when `caFile` is
  // given and the server's certificate is not one of its for 127.0.0.1.
  static std::unique_ptr<RawTlsClient> Connect(
      int port, const char* source = "127.0.0.1",
      std::chrono::milliseconds limit = std::chrono::seconds(5), const std::string& caFile = "") {
    return Open(port, source, limit, caFile, {});
  }

  // What the client offers in the handshake: one protocol version, for TLS 1.2 the suites, and
  // the key exchange groups, each in the client's order of preference (OpenSSL's lists; null:
  // its default).
  struct Offer {
    int version = 0;
    const char* suites = nullptr;
    const char* groups = nullptr;
  };
  // Connects from 127.0.0.1 offering only `offer`; nullptr when the server agrees to none of it.
  static std::unique_ptr<RawTlsClient> Connect(int port, Offer offer) {
    return Open(port, "127.0.0.1", std::chrono::seconds(5), "", offer);
  }

  // The suite the handshake agreed on.
  std::string Cipher() const { return SSL_get_cipher_name(ssl_); }
  // The key exchange group the handshake agreed on ("x25519", "secp256r1", ...).
  std::string Group() const {
    const char* name = SSL_group_to_name(ssl_, SSL_get_negotiated_group(ssl_));
    return name ? name : "";
  }
  // Whether the server has issued a session ticket so far (TLS 1.3 sends its tickets after the
  // handshake: read an answer first).
  bool HasTicket() const {
    SSL_SESSION* session = SSL_get1_session(ssl_);
    const bool ticket = session && SSL_SESSION_has_ticket(session);
    if (session) SSL_SESSION_free(session);
    return ticket;
  }

  ~RawTlsClient() {
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
  }
  RawTlsClient(const RawTlsClient&) = delete;
  RawTlsClient& operator=(const RawTlsClient&) = delete;

  // False once the server has ended the connection.
  bool Send(std::string_view bytes) {
    SetTimeout(std::chrono::seconds(5));
    while (!bytes.empty()) {
      const int n = SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
      if (n <= 0) {
        ERR_clear_error();
        return false;
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Everything the server sends until it ends the connection or `limit` passes; `closed` tells
  // which.
  std::string ReadAll(std::chrono::milliseconds limit, bool* closed = nullptr) {
    return Read(limit, false, closed);
  }

  // What the server sends next: returns once something came, it ended the connection, or
  // `limit` passed.
  std::string ReadSome(std::chrono::milliseconds limit, bool* closed = nullptr) {
    return Read(limit, true, closed);
  }

 private:
  std::string Read(std::chrono::milliseconds limit, bool once, bool* closed) {
    std::string got;
    const auto deadline = Clock::now() + limit;
    bool ended = false;
    while (!ended && !(once && !got.empty())) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) break;
      if (SSL_pending(ssl_) == 0) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      }
      char buffer[16384];
      const int n = SSL_read(ssl_, buffer, sizeof buffer);
      if (n <= 0) {
        ERR_clear_error();
        ended = true;
      } else {
        got.append(buffer, static_cast<std::size_t>(n));
      }
    }
    if (closed) *closed = ended;
    return got;
  }

 public:
  // One whole answer (head and a Content-Length body, none for a HEAD request's), or what came
  // of it within `limit`.
  std::string ReadAnswer(std::chrono::milliseconds limit, bool headOnly = false) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      const auto end = pending_.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::size_t length = 0;
        const auto at = AsciiLowered(pending_.substr(0, end)).find("content-length: ");
        if (at != std::string::npos && !headOnly) length = std::stoul(pending_.substr(at + 16));
        if (pending_.size() >= end + 4 + length) {
          std::string answer = pending_.substr(0, end + 4 + length);
          pending_.erase(0, end + 4 + length);
          return answer;
        }
      }
      bool closed = false;
      pending_ += ReadSome(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()), &closed);
      if (closed) break;
    }
    return std::exchange(pending_, std::string());
  }

  // The body of a whole answer: what follows its head.
  static std::string Body(const std::string& answer) {
    const auto end = answer.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : answer.substr(end + 4);
  }

  // The value of header `name` (lower case) in an answer's head, or nullopt.
  static std::optional<std::string> Header(const std::string& answer, const std::string& name) {
    const std::string head = answer.substr(0, answer.find("\r\n\r\n"));
    const auto at = AsciiLowered(head).find("\r\n" + name + ":");
    if (at == std::string::npos) return std::nullopt;
    auto start = at + name.size() + 3;
    while (start < head.size() && head[start] == ' ') ++start;
    return head.substr(start, head.find("\r\n", start) - start);
  }

  static std::optional<int> Status(std::string_view answer) {
    if (answer.substr(0, 9) != "HTTP/1.1 " || answer.size() < 12) return std::nullopt;
    return std::stoi(std::string(answer.substr(9, 3)));
  }

 private:
  RawTlsClient() = default;

  static std::unique_ptr<RawTlsClient> Open(int port, const char* source,
                                            std::chrono::milliseconds limit,
                                            const std::string& caFile, Offer offer) {
    std::unique_ptr<RawTlsClient> c(new RawTlsClient());
    c->fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (c->fd_ < 0) return nullptr;
    const int one = 1;
    ::setsockopt(c->fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // 127.0.0.1 is what the kernel takes for a loopback peer anyway; a bind of its own would
    // search the port range for a free port on every connection, slower with each one held.
    if (std::string_view(source) != "127.0.0.1") {
      sockaddr_in from{};
      from.sin_family = AF_INET;
      ::inet_pton(AF_INET, source, &from.sin_addr);
      if (::bind(c->fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) return nullptr;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    if (::connect(c->fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return nullptr;
    if (offer.version == 0 && !offer.groups && !offer.suites && caFile.empty()) {
      // Connections that offer nothing of their own share one context, as a real client's do:
      // a benchmark that opens thousands then measures the server's handshakes, not this side's
      // SSL_CTX_new. It offers the programs' key exchange groups rather than the machine's
      // settings: with P-384 first, each handshake would cost this side a P-384 key that the
      // server turns down for X25519 a round trip later.
      static SSL_CTX* const shared = [] {
        SSL_CTX* context = SSL_CTX_new(TLS_client_method());
        if (context && SSL_CTX_set1_groups_list(context, "X25519:P-256") != 1) {
          SSL_CTX_free(context);
          context = nullptr;
        }
        return context;
      }();
      if (!shared || SSL_CTX_up_ref(shared) != 1) return nullptr;
      c->ctx_ = shared;
    } else {
      c->ctx_ = SSL_CTX_new(TLS_client_method());
    }
    if (!c->ctx_) return nullptr;
    if (offer.version != 0 && (SSL_CTX_set_min_proto_version(c->ctx_, offer.version) != 1 ||
                               SSL_CTX_set_max_proto_version(c->ctx_, offer.version) != 1)) {
      return nullptr;
    }
    if (offer.groups && SSL_CTX_set1_groups_list(c->ctx_, offer.groups) != 1) {
      ERR_clear_error();
      return nullptr;
    }
    if (offer.suites && SSL_CTX_set_cipher_list(c->ctx_, offer.suites) != 1) {
      ERR_clear_error();
      return nullptr;
    }
    if (!caFile.empty()) {
      if (SSL_CTX_load_verify_locations(c->ctx_, caFile.c_str(), nullptr) != 1) return nullptr;
      SSL_CTX_set_verify(c->ctx_, SSL_VERIFY_PEER, nullptr);
    }
    c->ssl_ = SSL_new(c->ctx_);
    if (!c->ssl_ || SSL_set_fd(c->ssl_, c->fd_) != 1) return nullptr;
    if (!caFile.empty()) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(c->ssl_), "127.0.0.1");
    }
    SSL_set_tlsext_host_name(c->ssl_, "localhost");
    c->SetTimeout(limit);
    if (SSL_connect(c->ssl_) != 1) {
      ERR_clear_error();
      return nullptr;
    }
    return c;
  }
  void SetTimeout(std::chrono::milliseconds limit) {
    timeval tv{static_cast<time_t>(limit.count() / 1000),
               static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }

  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::string pending_;
};

}  // namespace paydemo::testing
