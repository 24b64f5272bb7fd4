// The upstream client on Asio and Beast, as the sandbox's own server is: every call is a chain
// of handlers on one loop with one timer for its deadline, so two hundred calls that the service
// leaves hanging cost their sockets and TLS state, not threads. Beast's response parser bounds
// what the service may send and tells a cut answer from a whole one; asio::ssl's stream is used
// here (unlike the server's own TLS socket) since a proxy keeps only a few connections at once.

#include "sandbox/upstream/upstream_client.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <poll.h>

// Before Asio, whose headers use std::exchange without including it.
#include <utility>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <deque>
#include <thread>

#include "core/certificate_trust.h"
#include "core/key_exchange.h"
#include "core/service_protocol.h"

namespace paydemo::sandbox {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Stream = ssl::stream<tcp::socket>;

bool IsIpAddress(const std::string& host) {
  unsigned char bytes[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, host.c_str(), bytes) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), bytes) == 1;
}

double MsSince(Clock::time_point from) {
  return std::chrono::duration<double, std::milli>(Clock::now() - from).count();
}

std::string Seconds(std::chrono::milliseconds limit) {
  const auto s = limit.count() / 1000, tenths = limit.count() % 1000 / 100;
  return std::to_string(s) + (tenths ? "." + std::to_string(tenths) : "") + " s";
}

// OpenSSL's reason for a failed handshake rather than Asio's generic one, which is often only
// "handshake failure".
std::string TlsReason(const boost::system::error_code& ec) {
  if (ec.category() == asio::error::get_ssl_category()) {
    if (const char* reason = ERR_reason_error_string(static_cast<unsigned long>(ec.value()))) {
      return reason;
    }
  }
  return ec.message();
}

}  // namespace

std::optional<UpstreamOrigin> ParseUpstreamOrigin(const std::string& url, std::string* error) {
  const auto fail = [&](const std::string& why) -> std::optional<UpstreamOrigin> {
    if (error) *error = "--record-from wants https://HOST[:PORT], not " + url + ": " + why;
    return std::nullopt;
  };
  constexpr std::string_view kScheme = "https://";
  if (url.rfind(kScheme, 0) != 0) return fail("the service is reached over https only");
  std::string rest = url.substr(kScheme.size());
  if (!rest.empty() && rest.back() == '/') rest.pop_back();
  if (rest.find_first_of("/?#@ \t") != std::string::npos) {
    return fail("give the service's origin alone, without a path, query or user name");
  }
  UpstreamOrigin o;
  std::string port;
  if (!rest.empty() && rest.front() == '[') {
    const auto close = rest.find(']');
    if (close == std::string::npos) return fail("an IPv6 address needs its closing ]");
    o.host = rest.substr(1, close - 1);
    if (close + 1 < rest.size()) {
      if (rest[close + 1] != ':') return fail("a port follows the address after a :");
      port = rest.substr(close + 2);
    }
    if (!IsIpAddress(o.host)) return fail(o.host + " is not an IPv6 address");
  } else {
    const auto colon = rest.find(':');
    o.host = rest.substr(0, colon);
    if (colon != std::string::npos) port = rest.substr(colon + 1);
  }
  if (o.host.empty()) return fail("no host");
  if (!port.empty() || rest.find(':') != std::string::npos) {
    int value = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value < 1 ||
        value > 65535) {
      return fail("the port is a number from 1 to 65535");
    }
    o.port = value;
  }
  o.origin = std::string(kScheme) + rest;
  return o;
}

struct UpstreamClient::Impl {
  asio::io_context io{1};
  Options options;
  ssl::context tls{ssl::context::tls_client};
  std::string hostHeader;
  // Connections the service kept open after an answer, newest last.
  struct Idle {
    std::unique_ptr<Stream> stream;
    Clock::time_point until;
  };
  std::deque<Idle> idle;
  std::atomic<std::size_t> running{0};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread thread;

  std::unique_ptr<Stream> TakeIdle() {
    while (!idle.empty()) {
      Idle last = std::move(idle.back());
      idle.pop_back();
      if (Clock::now() < last.until && StillOpen(*last.stream)) return std::move(last.stream);
    }
    return nullptr;
  }
  // An idle connection has nothing to read: anything readable is the service's close (a TCP
  // FIN or TLS close_notify) or a fault, and the connection is not worth a request.
  static bool StillOpen(Stream& stream) {
    pollfd fd{stream.lowest_layer().native_handle(), POLLIN | POLLRDHUP, 0};
    return ::poll(&fd, 1, 0) == 0;
  }
  void KeepIdle(std::unique_ptr<Stream> stream) {
    while (!idle.empty() && Clock::now() >= idle.front().until) idle.pop_front();
    if (idle.size() >= options.keepIdle) idle.pop_front();
    idle.push_back({std::move(stream), Clock::now() + options.idleTime});
  }
};

namespace {

class Call : public std::enable_shared_from_this<Call> {
 public:
  Call(UpstreamClient::Impl& client, const std::string& path, const std::string& type,
       std::string body, std::chrono::milliseconds limit, UpstreamClient::Done done)
      : client_(client),
        timer_(client.io),
        resolver_(client.io),
        limit_(limit),
        done_(std::move(done)) {
    request_.method(http::verb::post);
    request_.target(path);
    request_.version(11);
    request_.set(http::field::host, client.hostHeader);
    if (!type.empty()) request_.set(http::field::content_type, type);
    request_.body() = std::move(body);
    request_.prepare_payload();
  }

  void Start() {
    ++client_.running;
    began_ = Clock::now();
    if (auto reused = client_.TakeIdle()) {
      stream_ = std::move(reused);
      reused_ = true;
      ArmTimer(limit_);
      return Send();
    }
    Connect();
  }

  void Cancel() {
    if (ended_) return;
    End();
  }

 private:
  const std::string& Where() const { return client_.options.origin.origin; }

  void ArmTimer(std::chrono::milliseconds limit) {
    timer_.expires_after(limit);
    timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (ec || self->ended_) return;
      self->timedOut_ = true;
      boost::system::error_code ignored;
      self->resolver_.cancel();
      if (self->stream_) self->stream_->lowest_layer().close(ignored);
    });
  }

  void Connect() {
    reused_ = false;
    connecting_ = true;
    stream_ = std::make_unique<Stream>(client_.io, client_.tls);
    const std::string& host = client_.options.origin.host;
    SSL* ssl = stream_->native_handle();
    if (!IsIpAddress(host)) SSL_set_tlsext_host_name(ssl, host.c_str());
    ExpectPeerName(SSL_get0_param(ssl), host);
    ArmTimer(client_.options.connectLimit);
    const auto phase = Clock::now();
    resolver_.async_resolve(
        host, std::to_string(client_.options.origin.port),
        [self = shared_from_this(), phase](const boost::system::error_code& ec,
                                           const tcp::resolver::results_type& found) {
          if (self->ended_) return;
          if (ec) {
            return self->Fail("cannot be reached: its name " + self->client_.options.origin.host +
                                  " cannot be looked up (" + ec.message() + ")",
                              ec);
          }
          self->reply_.timings.dns = MsSince(phase);
          self->ConnectTo(found);
        });
  }

  void ConnectTo(const tcp::resolver::results_type& found) {
    const auto phase = Clock::now();
    asio::async_connect(stream_->lowest_layer(), found,
                        [self = shared_from_this(), phase](const boost::system::error_code& ec,
                                                           const tcp::endpoint&) {
                          if (self->ended_) return;
                          if (ec) return self->Fail("cannot be reached: " + ec.message(), ec);
                          self->reply_.timings.connect = MsSince(phase);
                          self->Handshake();
                        });
  }

  void Handshake() {
    const auto phase = Clock::now();
    stream_->async_handshake(ssl::stream_base::client, [self = shared_from_this(), phase](
                                                           const boost::system::error_code& ec) {
      if (self->ended_) return;
      if (ec) {
        const long verified = SSL_get_verify_result(self->stream_->native_handle());
        if (verified != X509_V_OK) {
          return self->Fail(std::string("presented a certificate that cannot be trusted: ") +
                                X509_verify_cert_error_string(verified),
                            ec);
        }
        return self->Fail("refused TLS: " + TlsReason(ec), ec);
      }
      self->reply_.timings.ssl = MsSince(phase);
      self->connecting_ = false;
      // From here the call's own limit, as a client's starts once it is connected.
      self->ArmTimer(self->limit_);
      self->Send();
    });
  }

  void Send() {
    const auto phase = Clock::now();
    http::async_write(*stream_, request_,
                      [self = shared_from_this(), phase](const boost::system::error_code& ec,
                                                         std::size_t written) {
                        if (self->ended_) return;
                        if (ec) {
                          if (self->RetryFresh(written == 0 || self->OnlyReads())) return;
                          return self->Fail(
                              "broke the connection before it answered: " + ec.message(), ec);
                        }
                        self->reply_.timings.send = MsSince(phase);
                        self->ReadHeader();
                      });
  }

  void ReadHeader() {
    parser_.emplace();
    parser_->body_limit(kMaxUpstreamBody);
    parser_->header_limit(64 * 1024);
    const auto phase = Clock::now();
    http::async_read_header(
        *stream_, buffer_, *parser_,
        [self = shared_from_this(), phase](const boost::system::error_code& ec, std::size_t) {
          if (self->ended_) return;
          if (ec) {
            const bool nothing = self->buffer_.size() == 0 && !self->parser_->got_some();
            if (nothing && self->RetryFresh(self->OnlyReads())) return;
            return self->Fail(nothing
                                  ? "closed the connection without answering (" + ec.message() + ")"
                                  : "broke off its answer in the header: " + ec.message(),
                              ec);
          }
          self->reply_.timings.wait = MsSince(phase);
          self->ReadBody();
        });
  }

  void ReadBody() {
    const auto phase = Clock::now();
    http::async_read(
        *stream_, buffer_, *parser_,
        [self = shared_from_this(), phase](const boost::system::error_code& ec, std::size_t) {
          if (self->ended_) return;
          if (ec == http::error::body_limit) {
            return self->Fail("sent an answer larger than " +
                                  std::to_string(kMaxUpstreamBody / 1024 / 1024) + " MiB",
                              ec);
          }
          if (ec == ssl::error::stream_truncated || ec == http::error::partial_message ||
              ec == asio::error::eof) {
            return self->Fail("broke off its answer: the connection ended before all of it came",
                              ec);
          }
          if (ec) return self->Fail("broke off its answer: " + ec.message(), ec);
          self->reply_.timings.receive = MsSince(phase);
          self->Answered();
        });
  }

  // A connection kept from an earlier call that the service closed meanwhile: the request goes
  // again once on a new one, but only where that cannot do anything twice. A request that met
  // the close after it went out may have been read and acted on before the service closed (the
  // race of every kept-alive client), and a second CreateSession is a second payment; so only a
  // request none of which was written, or a CheckSession, which only reads, is sent again. The
  // others fail as the service left them, which is what the client must learn to handle.
  bool RetryFresh(bool repeatable) {
    if (!repeatable || !reused_ || timedOut_) return false;
    boost::system::error_code ignored;
    stream_->lowest_layer().close(ignored);
    retired_ = std::move(stream_);
    buffer_.clear();
    Connect();
    return true;
  }

  bool OnlyReads() const {
    const auto target = request_.target();
    return std::string_view(target.data(), target.size()) == kCheckSessionPath;
  }

  void Answered() {
    auto& response = parser_->get();
    reply_.status = static_cast<int>(response.result_int());
    if (auto it = response.find(http::field::content_type); it != response.end()) {
      reply_.contentType = std::string(it->value());
    }
    if (auto it = response.find(http::field::location); it != response.end()) {
      reply_.location = std::string(it->value());
    }
    reply_.body = std::move(response.body());
    const bool keep = parser_->keep_alive() && buffer_.size() == 0;
    parser_.reset();
    if (keep && client_.options.keepIdle > 0) client_.KeepIdle(std::move(stream_));
    Deliver();
  }

  void Fail(const std::string& what, const boost::system::error_code&) {
    reply_ = UpstreamReply{{}, {}, {}, {}, {}, reply_.timings};
    if (timedOut_) {
      reply_.status = 504;
      reply_.failure =
          connecting_ ? "the upstream " + Where() + " could not be reached within " +
                            Seconds(client_.options.connectLimit)
                      : "the upstream " + Where() + " did not answer within " + Seconds(limit_);
    } else {
      reply_.status = 502;
      reply_.failure = "the upstream " + Where() + " " + what;
    }
    reply_.contentType = "text/plain; charset=utf-8";
    reply_.body = reply_.failure + "\n";
    Deliver();
  }

  void Deliver() {
    reply_.timings.total = MsSince(began_);
    auto done = std::move(done_);
    End();
    if (done) done(std::move(reply_));
  }

  void End() {
    ended_ = true;
    --client_.running;
    timer_.cancel();
    resolver_.cancel();
    // Closed, not destroyed: an operation still under way holds on to the stream until its
    // handler has run, aborted, and with it the last reference to this call.
    if (stream_) {
      boost::system::error_code ignored;
      stream_->lowest_layer().close(ignored);
    }
  }

  UpstreamClient::Impl& client_;
  asio::steady_timer timer_;
  tcp::resolver resolver_;
  std::unique_ptr<Stream> stream_;
  std::unique_ptr<Stream> retired_;  // the kept connection a retry left, until the call ends
  http::request<http::string_body> request_;
  std::optional<http::response_parser<http::string_body>> parser_;
  boost::beast::flat_buffer buffer_;
  std::chrono::milliseconds limit_;
  UpstreamClient::Done done_;
  UpstreamReply reply_;
  Clock::time_point began_;
  bool reused_ = false, connecting_ = false, timedOut_ = false, ended_ = false;
};

}  // namespace

std::unique_ptr<UpstreamClient> UpstreamClient::Create(Options options, std::string* error) {
  std::unique_ptr<UpstreamClient> client(new UpstreamClient());
  auto impl = std::make_shared<Impl>();
  boost::system::error_code ec;
  impl->tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                        ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  impl->tls.set_verify_mode(ssl::verify_peer, ec);
  impl->tls.set_default_verify_paths(ec);
  // The same preference as the sandbox's server and the programs (P-384 first would cost the
  // handshake several times the CPU), with P-384 last for a service that has nothing else; or
  // the machine's, when PAYDEMO_KEY_EXCHANGE=system asks for it.
  if (!SystemKeyExchange()) {
    SSL_CTX_set1_groups_list(impl->tls.native_handle(), "X25519:P-256:P-384");
  }
  if (!options.caFile.empty()) {
    impl->tls.load_verify_file(options.caFile, ec);
    if (ec) {
      if (error) *error = "--record-ca " + options.caFile + " cannot be used: " + TlsReason(ec);
      return nullptr;
    }
  }
  const UpstreamOrigin& o = options.origin;
  const bool v6 = o.host.find(':') != std::string::npos;
  impl->hostHeader = (v6 ? "[" + o.host + "]" : o.host) +
                     (o.port == 443 ? std::string() : ":" + std::to_string(o.port));
  impl->options = std::move(options);
  impl->work.emplace(impl->io.get_executor());
  impl->thread = std::thread([raw = impl.get()] { raw->io.run(); });
  client->impl_ = std::move(impl);
  return client;
}

UpstreamClient::~UpstreamClient() {
  impl_->work.reset();
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::function<void()> UpstreamClient::Post(const std::string& path, const std::string& contentType,
                                           std::string body, std::chrono::milliseconds limit,
                                           Done done) {
  auto call =
      std::make_shared<Call>(*impl_, path, contentType, std::move(body), limit, std::move(done));
  asio::post(impl_->io, [call] { call->Start(); });
  std::weak_ptr<Call> weak = call;
  return [weak, impl = std::weak_ptr<Impl>(impl_)] {
    if (auto client = impl.lock()) {
      asio::post(client->io, [weak] {
        if (auto c = weak.lock()) c->Cancel();
      });
    }
  };
}

const UpstreamOrigin& UpstreamClient::origin() const { return impl_->options.origin; }

std::size_t UpstreamClient::running() const { return impl_->running.load(); }

}  // namespace paydemo::sandbox
