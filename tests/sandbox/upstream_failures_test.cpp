// A recording sandbox served in-process in front of services that fail in each way a real one
// can: the client gets a 502 or 504 with one line that says which, within the call's limit, and
// the request log says the same; a client that leaves ends the call it started.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

// Before Asio, whose headers use std::exchange without including it.
#include <utility>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/certificates.h"

#include "core/service_protocol.h"
#include "sandbox/upstream/upstream_client.h"
#include "tests/sandbox/served_sandbox.h"
#include "tests/support/tls_test_server.h"

namespace paydemo::sandbox {
namespace {

using namespace std::chrono_literals;
using paydemo::testing::RawTlsClient;
using paydemo::testing::ScriptedReply;
using paydemo::testing::TlsTestServer;
using Clock = std::chrono::steady_clock;

// A TCP listener on 127.0.0.1 that resets every connection at once, or takes it and says
// nothing (a service whose TLS never starts).
class BadListener {
 public:
  explicit BadListener(bool reset) : reset_(reset) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof at;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&at), size) != 0 || ::listen(fd_, 64) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &size) != 0) {
      return;
    }
    port_ = ntohs(at.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) != 1) continue;
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) continue;
        if (reset_) {
          const linger now{1, 0};
          ::setsockopt(c, SOL_SOCKET, SO_LINGER, &now, sizeof now);
          ::close(c);
        } else {
          taken_.push_back(c);
        }
      }
    });
  }
  ~BadListener() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (int c : taken_) ::close(c);
    ::close(fd_);
  }
  std::string origin() const { return "https://127.0.0.1:" + std::to_string(port_); }

 private:
  const bool reset_;
  int fd_ = -1, port_ = 0;
  std::atomic<bool> stop_{false};
  std::vector<int> taken_;
  std::thread thread_;
};

// A service that answers the first request on a connection and keeps it open, then reads the
// next request on it and closes without a word: the race every kept-alive client meets, where
// it cannot know whether the service acted on the request. Later connections are answered
// whole. Every request it read is counted, answered or not.
class ClosingAfterReadService {
 public:
  explicit ClosingAfterReadService(const std::string& caFile) {
    namespace asio = boost::asio;
    const auto identity = MakeTlsIdentity("closing CA", {"localhost"}, {"127.0.0.1"});
    if (!identity) return;
    std::ofstream(caFile, std::ios::binary) << identity->caCertificatePem;
    tls_.use_certificate_chain(asio::buffer(identity->serverCertificatePem));
    tls_.use_private_key(asio::buffer(identity->serverKeyPem), asio::ssl::context::pem);
    acceptor_.open(asio::ip::tcp::v4());
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] {
      for (int connection = 0; connection < 2 && !stop_; ++connection) Serve(connection == 0);
    });
  }
  ~ClosingAfterReadService() {
    stop_ = true;
    // A blocking accept does not wake when its socket is closed: a connection of our own does.
    boost::system::error_code ignored;
    boost::asio::ip::tcp::socket wake(io_);
    wake.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port_)},
                 ignored);
    wake.close(ignored);
    if (thread_.joinable()) thread_.join();
  }
  std::string origin() const { return "https://127.0.0.1:" + std::to_string(port_); }
  int requests() const { return requests_; }

 private:
  void Serve(bool first) {
    namespace asio = boost::asio;
    boost::system::error_code ec;
    asio::ssl::stream<asio::ip::tcp::socket> stream(io_, tls_);
    acceptor_.accept(stream.lowest_layer(), ec);
    if (ec || (stream.handshake(asio::ssl::stream_base::server, ec), ec)) return;
    std::string buffer;
    for (int onThis = 0;; ++onThis) {
      const auto head = asio::read_until(stream, asio::dynamic_buffer(buffer), "\r\n\r\n", ec);
      if (ec) return;
      const auto length = buffer.find("Content-Length: ");
      const std::size_t body =
          length == std::string::npos ? 0 : std::stoul(buffer.substr(length + 16));
      if (buffer.size() < head + body) {
        asio::read(stream, asio::dynamic_buffer(buffer),
                   asio::transfer_exactly(head + body - buffer.size()), ec);
        if (ec) return;
      }
      buffer.erase(0, head + body);
      ++requests_;
      if (first && onThis == 1) return;  // read, never answered: the socket just closes
      const std::string reply = "<reply><response>Success</response></reply>";
      const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: " +
                                 std::to_string(reply.size()) + "\r\n\r\n" + reply;
      asio::write(stream, asio::buffer(answer), ec);
      if (ec || !first) return;
    }
  }

  boost::asio::io_context io_;
  boost::asio::ssl::context tls_{boost::asio::ssl::context::tls_server};
  boost::asio::ip::tcp::acceptor acceptor_{io_};
  int port_ = 0;
  std::atomic<int> requests_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class UpstreamFailuresTest : public ServedSandboxTest {
 protected:
  void Recording(const std::string& origin, const std::string& caFile,
                 std::chrono::milliseconds connectLimit = 40s) {
    if (server_) {
      server_->Stop();
      running_.wait();
      server_.reset();
    }
    std::string error;
    UpstreamClient::Options options;
    const auto parsed = ParseUpstreamOrigin(origin, &error);
    ASSERT_TRUE(parsed) << error;
    options.origin = *parsed;
    options.caFile = caFile;
    options.connectLimit = connectLimit;
    upstream = UpstreamClient::Create(std::move(options), &error);
    ASSERT_NE(upstream, nullptr) << error;
    ServiceConfig config;
    config.upstream = upstream;
    config.log = [](const std::string&) {};
    Serve(std::move(config), ServerLimits{});
  }

  // A check whose wait makes its limit the shortest a client can give, one second.
  static std::string ShortCheck() {
    return Post(kCheckSessionPath, "sessionid=S&clientid=1032&password=x&wait=-23");
  }
  static std::string Post(std::string_view path, const std::string& body) {
    return "POST " + std::string(path) +
           " HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nContent-Type: application/x-www-form-urlencoded\r\n\r\n" + body;
  }

  // The request log's newest entry, once the answer has gone.
  nlohmann::json NewestLogged() {
    for (int i = 0; i < 100; ++i) {
      const auto log = server_->service().requestLog().Newest(0, 1);
      if (!log.entries.empty() && log.entries[0].upstream) {
        const UpstreamLeg& leg = *log.entries[0].upstream;
        return {{"status", leg.status}, {"failure", leg.failure}, {"url", leg.url}};
      }
      std::this_thread::sleep_for(20ms);
    }
    return {};
  }

  std::shared_ptr<UpstreamClient> upstream;
};

TEST_F(UpstreamFailuresTest, EachFailureGivesItsStatusAndOneLine) {
  std::string error;
  auto untrusted = TlsTestServer::Start({"localhost"}, {"127.0.0.1"}, &error);
  ASSERT_NE(untrusted, nullptr) << error;
  auto unnamed = TlsTestServer::StartWithoutAltNames("127.0.0.1", &error);
  ASSERT_NE(unnamed, nullptr) << error;
  auto stalling = TlsTestServer::Start({"localhost"}, {"127.0.0.1"}, &error);
  ASSERT_NE(stalling, nullptr) << error;
  stalling->SetReply({.body = "<reply/>", .stallBeforeReply = 30s});
  auto cutting = TlsTestServer::Start({"localhost"}, {"127.0.0.1"}, &error);
  ASSERT_NE(cutting, nullptr) << error;
  cutting->SetReply({.body = std::string(4000, 'x'), .cutMidBody = true});
  const BadListener resetting(true), silent(false);
  const std::string closed = "https://127.0.0.1:" + std::to_string(testing::UnusedLoopbackPort());

  struct Case {
    const char* name;
    std::string origin, ca{};
    std::chrono::milliseconds connectLimit = 40s;
    int status;
    std::string line{};  // after "the upstream ORIGIN "
  };
  const Case cases[] = {
      {.name = "nothing listens",
       .origin = closed,
       .status = 502,
       .line = "cannot be reached: Connection refused"},
      {.name = "untrusted certificate",
       .origin = untrusted->baseUrl(),
       .status = 502,
       .line = "presented a certificate that cannot be trusted: unable to get local issuer "
               "certificate"},
      {.name = "certificate for another name",
       .origin = unnamed->baseUrl(),
       .ca = unnamed->caFile(),
       .status = 502,
       .line = "presented a certificate that cannot be trusted: IP address mismatch"},
      // Whether the reset meets the connect or the handshake is the kernel's timing.
      {.name = "reset",
       .origin = resetting.origin(),
       .status = 502,
       .line = "Connection reset by peer"},
      {.name = "no handshake", .origin = silent.origin(), .connectLimit = 500ms, .status = 504},
      {.name = "no answer", .origin = stalling->baseUrl(), .ca = stalling->caFile(), .status = 504},
      {.name = "answer broken off",
       .origin = cutting->baseUrl(),
       .ca = cutting->caFile(),
       .status = 502,
       .line = "broke off its answer: the connection ended before all of it came"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recording(c.origin, c.ca, c.connectLimit);
    const std::string line = "the upstream " + c.origin + " " +
                             (c.status == 502       ? c.line
                              : c.connectLimit < 1s ? "could not be reached within 0.5 s"
                                                    : "did not answer within 1 s");
    const auto began = Clock::now();
    auto client = Connect();
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(client->Send(ShortCheck()));
    const std::string answer = client->ReadAnswer(5s);
    EXPECT_LT(Clock::now() - began, 3s);
    EXPECT_EQ(RawTlsClient::Status(answer), c.status) << answer;
    const nlohmann::json logged = NewestLogged();
    if (std::string_view(c.name) == "reset") {
      const std::string said = logged.value("failure", "");
      EXPECT_TRUE(said == "the upstream " + c.origin + " refused TLS: " + c.line ||
                  said == "the upstream " + c.origin + " cannot be reached: " + c.line)
          << said;
      EXPECT_EQ(RawTlsClient::Body(answer), said + "\n");
    } else {
      EXPECT_EQ(RawTlsClient::Body(answer), line + "\n");
      EXPECT_EQ(logged.value("failure", ""), line);
    }
    EXPECT_EQ(logged.value("status", -1), 0);
  }
}

// A request that met the service's close on a kept connection is sent again only where doing it
// twice does nothing twice: a CheckSession goes again on a new connection, a CreateSession (a
// second payment, perhaps) fails as the service left it.
TEST_F(UpstreamFailuresTest, OnlyACheckIsSentAgainAfterAKeptConnectionClosed) {
  struct Case {
    const char* name;
    std::string second;  // the request that meets the close
    int status;
    int requestsSeen;
  };
  const Case cases[] = {
      {.name = "create",
       .second = Post(kCreateSessionPath, "clientid=1032&password=x&amount=1%2E00"),
       .status = 502,
       .requestsSeen = 2},
      {.name = "check", .second = ShortCheck(), .status = 200, .requestsSeen = 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string caFile = dir_ + "/closing-ca-" + c.name + ".pem";
    ClosingAfterReadService service(caFile);
    ASSERT_FALSE(service.origin().ends_with(":0"));
    Recording(service.origin(), caFile);
    auto first = Connect();
    ASSERT_NE(first, nullptr);
    ASSERT_TRUE(first->Send(Post(kCreateSessionPath, "clientid=1032&password=x&amount=1%2E00")));
    EXPECT_EQ(RawTlsClient::Status(first->ReadAnswer(5s)), 200);
    auto second = Connect();
    ASSERT_NE(second, nullptr);
    ASSERT_TRUE(second->Send(c.second));
    const std::string answer = second->ReadAnswer(5s);
    EXPECT_EQ(RawTlsClient::Status(answer), c.status) << answer;
    EXPECT_EQ(service.requests(), c.requestsSeen);
  }
}

// The client goes while the service holds its call: the call ends, its connection with it.
TEST_F(UpstreamFailuresTest, AClientThatLeavesEndsItsCall) {
  std::string error;
  auto stalling = TlsTestServer::Start({"localhost"}, {"127.0.0.1"}, &error);
  ASSERT_NE(stalling, nullptr) << error;
  stalling->SetReply({.body = "<reply/>", .stallBeforeReply = 30s});
  Recording(stalling->baseUrl(), stalling->caFile());
  auto client = Connect();
  ASSERT_NE(client, nullptr);
  // A create, whose limit of 30 s is far from over when the client goes.
  ASSERT_TRUE(client->Send(Post(kCreateSessionPath, "clientid=1032&password=x")));
  for (int i = 0; i < 100 && stalling->Requests().empty(); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(stalling->Requests().size(), 1u);
  EXPECT_EQ(upstream->running(), 1u);
  client.reset();
  for (int i = 0; i < 100 && upstream->running() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(upstream->running(), 0u);
}

}  // namespace
}  // namespace paydemo::sandbox
