// The sandbox's HTTP layer in-process, with its limits made small enough to reach in a test:
// hostile framing and sizes, slow clients, connection bounds and stopping.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "core/form_encode.h"
#include "core/plain_text.h"
#include "core/service_protocol.h"
#include "sandbox/http/sandbox_server.h"
#include "tests/sandbox/served_sandbox.h"
#include "tests/support/raw_tls_client.h"

#include <openssl/ssl.h>

namespace paydemo::sandbox {
namespace {

using namespace std::chrono_literals;
using paydemo::testing::RawTlsClient;
using Clock = std::chrono::steady_clock;

constexpr const char* kPassword = "123456";

ServerLimits SmallLimits() {
  ServerLimits limits;
  limits.headerTime = 600ms;
  limits.bodyTime = 600ms;
  limits.idleTime = 400ms;
  limits.writeTime = 2s;
  limits.maxConnections = 6;
  limits.maxPerAddress = 3;
  limits.threads = 2;
  return limits;
}

class HttpLayerTest : public ServedSandboxTest {
 protected:
  void Serve(ServerLimits limits = SmallLimits()) {
    ServiceConfig config;
    config.account = {1032, 228226448, 74, kPassword};
    config.log = [](const std::string&) {};
    ServedSandboxTest::Serve(std::move(config), limits);
  }

  // One request on its own connection; the whole answer.
  std::string Exchange(const std::string& request) const {
    auto c = Connect();
    if (!c) return "<no connection>";
    c->Send(request);
    return c->ReadAnswer(3s);
  }

  static std::string CreateBody() {
    return DirectCreateSessionBody(
        {"1032", "228226448", "74", kPassword, "Simple", "SALE", "1.00", "7"},
        AnsiCodePage::Default());
  }

  static std::string Post(const std::string& path, const std::string& body) {
    return "POST " + path +
           " HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nContent-Type: application/x-www-form-urlencoded\r\n\r\n" + body;
  }
};

TEST_F(HttpLayerTest, HostileRequestsGetTheirStatus) {
  Serve();
  const std::string longName(9 * 1024, 'a');
  std::string manyHeaders, bigBlock;
  for (int i = 0; i < 101; ++i) manyHeaders += "X-" + std::to_string(i) + ": 1\r\n";
  for (int i = 0; i < 10; ++i)
    bigBlock += "X-" + std::to_string(i) + ": " + std::string(4000, 'b') + "\r\n";
  const std::string chunk = std::string("4000\r\n") + std::string(0x4000, 'x') + "\r\n";
  const std::string create(kCreateSessionPath);
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  const Case cases[] = {
      {.name = "a plain GET",
       .request = "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n",
       .status = 200},
      {.name = "HTTP/1.0 needs no Host", .request = "GET / HTTP/1.0\r\n\r\n", .status = 200},
      {.name = "two equal Content-Lengths",
       .request = "POST " + create +
                  " HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\nx",
       .status = 400},
      {.name = "two different Content-Lengths",
       .request = "POST " + create +
                  " HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nxx",
       .status = 400},
      {.name = "a list as Content-Length",
       .request = "POST " + create + " HTTP/1.1\r\nHost: h\r\nContent-Length: 1, 1\r\n\r\nx",
       .status = 400},
      {.name = "Content-Length and chunked",
       .request = "POST " + create +
                  " HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nTransfer-Encoding: "
                  "chunked\r\n\r\n0\r\n\r\n",
       .status = 400},
      {.name = "chunked and Content-Length",
       .request = "POST " + create +
                  " HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nContent-Length: "
                  "3\r\n\r\n0\r\n\r\n",
       .status = 400},
      {.name = "a Content-Length that is no number",
       .request = "POST " + create + " HTTP/1.1\r\nHost: h\r\nContent-Length: abc\r\n\r\n",
       .status = 400},
      {.name = "a negative Content-Length",
       .request = "POST " + create + " HTTP/1.1\r\nHost: h\r\nContent-Length: -1\r\n\r\n",
       .status = 400},
      {.name = "a coding the sandbox does not read",
       .request = "POST " + create + " HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n",
       .status = 501},
      {.name = "a bad chunk size",
       .request =
           "POST " + create + " HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       .status = 400},
      {.name = "a chunk size line ended by a bare LF",
       .request =
           "POST " + create + " HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\nabc",
       .status = 400},
      {.name = "the last chunk and its end by bare LFs",
       .request = "POST " + create +
                  " HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc"
                  "\r\n0\n\n",
       .status = 400},
      {.name = "a LF inside a chunk's data is data",
       .request =
           "POST " + create +
           " HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\na\nb\r\n0\r\n\r\n",
       .status = 200},
      {.name = "no Host in HTTP/1.1", .request = "GET / HTTP/1.1\r\n\r\n", .status = 400},
      {.name = "two Hosts",
       .request = "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
       .status = 400},
      {.name = "a request line that is not one", .request = "GARBAGE\r\n\r\n", .status = 400},
      {.name = "an unknown version", .request = "GET / HTTP/2.0\r\nHost: h\r\n\r\n", .status = 400},
      {.name = "an absolute target",
       .request = "GET https://localhost/ HTTP/1.1\r\nHost: h\r\n\r\n",
       .status = 400},
      {.name = "a space in a header name",
       .request = "GET / HTTP/1.1\r\nHost: h\r\nBad Name: 1\r\n\r\n",
       .status = 400},
      {.name = "a request line past 8 KiB",
       .request = "GET /" + longName + " HTTP/1.1\r\nHost: h\r\n\r\n",
       .status = 431},
      {.name = "a header line past 8 KiB",
       .request = "GET / HTTP/1.1\r\nHost: h\r\nX: " + longName + "\r\n\r\n",
       .status = 431},
      {.name = "more than 100 headers",
       .request = "GET / HTTP/1.1\r\nHost: h\r\n" + manyHeaders + "\r\n",
       .status = 431},
      {.name = "a header block past 32 KiB",
       .request = "GET / HTTP/1.1\r\nHost: h\r\n" + bigBlock + "\r\n",
       .status = 431},
      {.name = "a declared body past 64 KiB",
       .request = "POST " + create + " HTTP/1.1\r\nHost: h\r\nContent-Length: 65537\r\n\r\n",
       .status = 413},
      {.name = "a chunked body past 64 KiB",
       .request = "POST " + create + " HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n" +
                  chunk + chunk + chunk + chunk + chunk,
       .status = 413},
      {.name = "a path with nothing",
       .request = "GET /nothing HTTP/1.1\r\nHost: h\r\n\r\n",
       .status = 404},
      {.name = "a method the path does not take",
       .request = "DELETE / HTTP/1.1\r\nHost: h\r\n\r\n",
       .status = 405},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string answer = Exchange(c.request);
    EXPECT_EQ(RawTlsClient::Status(answer), c.status) << answer.substr(0, 200);
    // Every answer, refusals included, keeps a browser from running or sniffing what it holds.
    const std::string head = AsciiLowered(answer.substr(0, answer.find("\r\n\r\n")));
    EXPECT_NE(head.find("content-security-policy: default-src 'none'"), std::string::npos) << head;
    EXPECT_NE(head.find("x-content-type-options: nosniff"), std::string::npos) << head;
  }
}

// What well-behaved clients do on one kept-alive connection: announce a body and wait to be
// asked for it, send the next request before the last answer came, ask for a head only.
TEST_F(HttpLayerTest, OneConnectionCarriesContinueRequestsInARowAndHead) {
  Serve();
  auto c = Connect();
  ASSERT_TRUE(c);
  const std::string body = CreateBody();
  c->Send("POST " + std::string(kCreateSessionPath) +
          " HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: " +
          std::to_string(body.size()) + "\r\n\r\n");
  EXPECT_EQ(RawTlsClient::Status(c->ReadAnswer(2s)), 100);
  c->Send(body);
  const std::string created = c->ReadAnswer(2s);
  EXPECT_EQ(RawTlsClient::Status(created), 200);
  EXPECT_NE(created.find("<response>Success</response>"), std::string::npos) << created;

  // Two requests in one write: both are answered, in order.
  c->Send("GET /dashboard.json HTTP/1.1\r\nHost: h\r\n\r\nHEAD / HTTP/1.1\r\nHost: h\r\n\r\n");
  const std::string json = c->ReadAnswer(2s);
  EXPECT_EQ(RawTlsClient::Status(json), 200);
  EXPECT_NE(RawTlsClient::Body(json).find("\"total_sessions\":1"), std::string::npos) << json;
  const std::string head = c->ReadAnswer(2s, true);
  EXPECT_EQ(RawTlsClient::Status(head), 200) << head;
  // The length of the page a GET would get, and no page.
  const auto length = RawTlsClient::Header(head, "content-length");
  ASSERT_TRUE(length) << head;
  EXPECT_GT(std::stoul(*length), 100u);
  EXPECT_EQ(RawTlsClient::Body(head), "");
  // A check with no wait leaves the connection open; one that waited ends it with its answer.
  const auto at = created.find("<sessionid>") + 11;
  const std::string id = created.substr(at, created.find('<', at) - at);
  const auto check = [&](const char* wait) {
    c->Send(
        Post(std::string(kCheckSessionPath),
             DirectCheckSessionBody("1032", kPassword, id, wait, "yes", AnsiCodePage::Default())));
    const std::string answer = c->ReadAnswer(3s);
    EXPECT_NE(answer.find("<response>TIMEOUT</response>"), std::string::npos) << answer;
    bool closed = false;
    c->ReadAll(100ms, &closed);
    return closed;
  };
  EXPECT_FALSE(check("0"));
  EXPECT_TRUE(check("1"));
  // A client need not wait for the 100: a body in the same TLS record as its header is answered.
  {
    auto eager = Connect();
    ASSERT_TRUE(eager);
    eager->Send("POST " + std::string(kCreateSessionPath) +
                " HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body);
    EXPECT_EQ(RawTlsClient::Status(eager->ReadAnswer(2s)), 100);
    const std::string answer = eager->ReadAnswer(2s);
    EXPECT_NE(answer.find("<response>Success</response>"), std::string::npos) << answer;
  }
}

TEST_F(HttpLayerTest, SlowClientsAreCutOffAndKeptAliveConnectionsEnd) {
  Serve();
  struct Case {
    const char* name;
    std::string first{};    // sent at once
    std::string trickle{};  // then one byte every 100 ms, for up to 3 s
  };
  const std::string body = CreateBody();
  const Case cases[] = {
      {.name = "a handshake and then nothing"},
      {.name = "a header that trickles",
       .first = "GET / HTTP/1.1\r\n",
       .trickle = std::string(100, 'X')},
      {.name = "a body that trickles",
       .first = "POST " + std::string(kCreateSessionPath) +
                " HTTP/1.1\r\nHost: h\r\nContent-Length: 5000\r\n\r\n",
       .trickle = std::string(100, 'x')},
      {.name = "a kept-alive connection after its answer",
       .first = "GET / HTTP/1.1\r\nHost: h\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = Connect();
    ASSERT_TRUE(client);
    const auto started = Clock::now();
    client->Send(c.first);
    bool closed = false;
    for (char byte : c.trickle) {
      if (!client->Send(std::string_view(&byte, 1))) break;
      client->ReadAll(100ms, &closed);
      if (closed) break;
    }
    if (!closed) client->ReadAll(3s, &closed);
    EXPECT_TRUE(closed);
    // Each limit is at most 600 ms here; the last case also waits for its answer.
    EXPECT_LT(Clock::now() - started, 2s);
  }
}

TEST_F(HttpLayerTest, ConnectionsAreBoundedPerAddressAndInAll) {
  Serve();
  const std::string get = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
  std::vector<std::unique_ptr<RawTlsClient>> idle;
  for (int i = 0; i < 3; ++i) {
    idle.push_back(Connect("127.0.0.1"));
    ASSERT_TRUE(idle.back());
  }
  // The fourth from the same address is refused; another address is still served.
  auto same = Connect("127.0.0.1");
  ASSERT_TRUE(same);
  same->Send(get);
  EXPECT_EQ(RawTlsClient::Status(same->ReadAnswer(3s)), 503);
  for (const char* other : {"127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
    idle.push_back(Connect(other));
    ASSERT_TRUE(idle.back());
  }
  // Six are open: the seventh, from a fresh address, is past the bound in all.
  auto seventh = Connect("127.0.0.5");
  ASSERT_TRUE(seventh);
  seventh->Send(get);
  EXPECT_EQ(RawTlsClient::Status(seventh->ReadAnswer(3s)), 503);
  // A connection that goes frees its place.
  idle.front().reset();
  const auto deadline = Clock::now() + 3s;
  std::optional<int> status;
  while (Clock::now() < deadline && status != 200) {
    status = RawTlsClient::Status(Exchange(get));
    if (status != 200) std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(status, 200);
}

TEST_F(HttpLayerTest, HeldChecksWaitWithoutAThreadAndStopAnswersThem) {
  ServerLimits limits = SmallLimits();
  limits.maxConnections = 64;
  limits.maxPerAddress = 2;
  Serve(limits);
  const std::string createAnswer = Exchange(Post(std::string(kCreateSessionPath), CreateBody()));
  const auto at = createAnswer.find("<sessionid>");
  ASSERT_NE(at, std::string::npos) << createAnswer;
  const std::string id = createAnswer.substr(at + 11, createAnswer.find('<', at + 11) - at - 11);
  // More held checks from one address than it may have other connections, on two io threads.
  std::vector<std::unique_ptr<RawTlsClient>> held;
  for (int i = 0; i < 20; ++i) {
    held.push_back(Connect());
    ASSERT_TRUE(held.back()) << i;
    held.back()->Send(
        Post(std::string(kCheckSessionPath),
             DirectCheckSessionBody("1032", kPassword, id, "60", "yes", AnsiCodePage::Default())));
    const auto deadline = Clock::now() + 3s;
    while (server_->counts().held < held.size() && Clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(server_->counts().held, held.size());
  }
  // Trickling clients do not hold up the stop either.
  std::vector<std::unique_ptr<RawTlsClient>> slow;
  slow.push_back(Connect("127.0.0.2"));
  ASSERT_TRUE(slow.back());
  slow.back()->Send("GET / HTTP/1.1\r\nHo");
  const auto stopping = Clock::now();
  server_->Stop();
  running_.wait();
  EXPECT_LT(Clock::now() - stopping, 2s);
  for (auto& c : held) {
    const std::string answer = c->ReadAnswer(2s);
    EXPECT_NE(answer.find("The sandbox is stopping"), std::string::npos) << answer;
  }
}

// Clients that ask for a large answer and never read it hold no more than the server's bound
// between them: past it, others are told to come back, and served once the bytes are gone.
TEST_F(HttpLayerTest, AnswersNobodyReadsAreBoundedInAll) {
  ServerLimits limits = SmallLimits();
  limits.maxUnsent = 256 * 1024;
  limits.writeTime = 20s;
  Serve(limits);
  // A hundred logged requests of 16 KiB each make a HAR of more than a megabyte and a half.
  const std::string body = CreateBody() + "&junk=" + std::string(16 * 1024, 'j');
  {
    auto c = Connect();
    ASSERT_TRUE(c);
    for (int i = 0; i < 100; ++i) {
      ASSERT_TRUE(c->Send(Post(std::string(kCreateSessionPath), body)));
      ASSERT_EQ(RawTlsClient::Status(c->ReadAnswer(2s)), 200);
    }
  }
  const std::string har = "GET /requests.har HTTP/1.1\r\nHost: h\r\n\r\n";
  auto stalled = Connect();
  ASSERT_TRUE(stalled);
  ASSERT_TRUE(stalled->Send(har));
  // Its answer is written as far as the socket takes it; the rest holds more than the bound.
  const auto writing = Clock::now() + 5s;
  while (server_->counts().unsent <= limits.maxUnsent && Clock::now() < writing) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_GT(server_->counts().unsent, limits.maxUnsent);
  const std::string refused = Exchange(har);
  EXPECT_EQ(RawTlsClient::Status(refused), 503) << refused.substr(0, 300);
  EXPECT_EQ(RawTlsClient::Header(refused, "retry-after"), "1");
  stalled.reset();
  const auto deadline = Clock::now() + 3s;
  std::string served;
  while (Clock::now() < deadline && RawTlsClient::Status(served) != 200) {
    served = Exchange(har);
  }
  EXPECT_EQ(RawTlsClient::Status(served), 200) << served.substr(0, 300);
  EXPECT_GT(served.size(), 1500u * 1024u);
}

// What one handshake agreed on, with the client's version and TLS 1.2 suites.
struct Agreed {
  bool connected = false;
  std::string cipher;
  std::string group;
  bool ticket = false;  // the server issued a session ticket
};

Agreed Handshake(int port, int version, const char* suites, const char* groups = nullptr) {
  Agreed agreed;
  auto c = RawTlsClient::Connect(port, {.version = version, .suites = suites, .groups = groups});
  agreed.connected = c != nullptr;
  if (!c) return agreed;
  agreed.cipher = c->Cipher();
  agreed.group = c->Group();
  // TLS 1.3 sends its tickets after the handshake: one answer read gives them time to come.
  c->Send("GET /dashboard.json HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  c->ReadAll(5s);
  agreed.ticket = c->HasTicket();
  return agreed;
}

// No tickets, AEAD suites only, and the server's order over the client's.
TEST_F(HttpLayerTest, TlsOffersAeadSuitesInItsOwnOrderAndNoTickets) {
  Serve();
  const Agreed tls13 = Handshake(port_, TLS1_3_VERSION, nullptr);
  EXPECT_TRUE(tls13.connected);
  EXPECT_FALSE(tls13.ticket);
  const Agreed tls12 = Handshake(port_, TLS1_2_VERSION, nullptr);
  EXPECT_TRUE(tls12.connected);
  EXPECT_FALSE(tls12.ticket);
  const Agreed chachaFirst = Handshake(
      port_, TLS1_2_VERSION, "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES128-GCM-SHA256");
  EXPECT_EQ(chachaFirst.cipher, "ECDHE-ECDSA-AES128-GCM-SHA256");
  for (const char* cbc : {"ECDHE-ECDSA-AES128-SHA256", "ECDHE-ECDSA-AES256-SHA",
                          "ECDHE-ECDSA-AES128-SHA:ECDHE-ECDSA-AES256-SHA384"}) {
    SCOPED_TRACE(cbc);
    EXPECT_FALSE(Handshake(port_, TLS1_2_VERSION, cbc).connected);
  }
}

// The key exchange is the server's choice, X25519 and then P-256, whatever the client (or the
// machine's OpenSSL settings) would put first; a client that offers only dearer groups is
// refused.
TEST_F(HttpLayerTest, KeyExchangeIsX25519ThenP256) {
  Serve();
  const struct {
    int version;
    const char* groups = nullptr;  // nullptr: the client's own list
    const char* agreed = nullptr;  // nullptr: no handshake
  } cases[] = {
      {.version = TLS1_3_VERSION, .agreed = "x25519"},
      {.version = TLS1_3_VERSION, .groups = "P-384:X25519", .agreed = "x25519"},
      {.version = TLS1_2_VERSION, .groups = "P-384:P-521:P-256:X25519", .agreed = "x25519"},
      {.version = TLS1_3_VERSION, .groups = "P-384:P-256", .agreed = "secp256r1"},
      {.version = TLS1_2_VERSION, .groups = "P-521:P-256", .agreed = "secp256r1"},
      {.version = TLS1_3_VERSION, .groups = "P-384:P-521"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.groups ? c.groups : "default") + " over TLS 1." +
                 (c.version == TLS1_3_VERSION ? "3" : "2"));
    const Agreed agreed = Handshake(port_, c.version, nullptr, c.groups);
    EXPECT_EQ(agreed.connected, c.agreed != nullptr);
    if (c.agreed) {
      EXPECT_EQ(agreed.group, c.agreed);
    }
  }
}

// Asked to take the machine's choice, the server agrees to what OpenSSL's settings allow: a
// client that offers only dearer groups is served with the first of them it offers.
TEST_F(HttpLayerTest, SystemKeyExchangeTakesWhatTheMachineAllows) {
  ServerLimits limits = SmallLimits();
  limits.systemKeyExchange = true;
  Serve(limits);
  const Agreed agreed = Handshake(port_, TLS1_3_VERSION, nullptr, "P-384:P-521");
  EXPECT_TRUE(agreed.connected);
  EXPECT_EQ(agreed.group, "secp384r1");
}

// Handshakes that take long on the server (a slow key, a fault that holds one up) hold only
// their own thread: the next newcomer is accepted and answered meanwhile. Two handshakes from
// 127.0.0.2 are stopped at their start until the test lets them go; a third from 127.0.0.1 must
// be answered while both are still stopped.
TEST_F(HttpLayerTest, StalledHandshakesDoNotDelayANewcomer) {
  ServerLimits limits = SmallLimits();
  limits.threads = 4;
  Serve(limits);
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    int stalled = 0;
    bool open = false;
  };
  static Gate gate;
  gate.stalled = 0;
  gate.open = false;
  SSL_CTX_set_info_callback(server_->tlsContext(), [](const SSL* ssl, int where, int) noexcept {
    if ((where & SSL_CB_HANDSHAKE_START) == 0) return;
    sockaddr_in peer{};
    socklen_t size = sizeof peer;
    if (::getpeername(SSL_get_fd(ssl), reinterpret_cast<sockaddr*>(&peer), &size) != 0 ||
        peer.sin_addr.s_addr != htonl(0x7f000002)) {
      return;
    }
    std::unique_lock lock(gate.mutex);
    ++gate.stalled;
    gate.changed.notify_all();
    gate.changed.wait_for(lock, 10s, [] { return gate.open; });
    --gate.stalled;
  });
  const auto release = [] {
    std::lock_guard lock(gate.mutex);
    gate.open = true;
    gate.changed.notify_all();
  };
  std::vector<std::future<bool>> slow;
  slow.reserve(2);
  for (int i = 0; i < 2; ++i) {
    slow.push_back(std::async(std::launch::async, [this] {
      return RawTlsClient::Connect(port_, "127.0.0.2", 15s) != nullptr;
    }));
  }
  bool bothStalled = false;
  {
    std::unique_lock lock(gate.mutex);
    bothStalled = gate.changed.wait_for(lock, 5s, [] { return gate.stalled == 2; });
  }
  if (!bothStalled) release();
  ASSERT_TRUE(bothStalled) << "the second handshake did not start while the first was held";
  const std::string answer = Exchange("GET /nothing-here HTTP/1.1\r\nHost: localhost\r\n\r\n");
  int stalledAfter = 0;
  {
    std::lock_guard lock(gate.mutex);
    stalledAfter = gate.stalled;
  }
  release();
  EXPECT_EQ(RawTlsClient::Status(answer), 404) << answer;
  EXPECT_EQ(stalledAfter, 2) << "the newcomer was answered only once the others went on";
  for (auto& s : slow) EXPECT_TRUE(s.get());
  SSL_CTX_set_info_callback(server_->tlsContext(), nullptr);
}

// A control request is taken only from a page of an address the sandbox serves, whatever Host
// the request names.
TEST_F(HttpLayerTest, ControlOriginsAreTheAddressesServed) {
  Serve();
  const std::string port = std::to_string(port_);
  const auto status = [&](const std::string& origin, const std::string& host) {
    return RawTlsClient::Status(
        Exchange("POST /control/scenarios HTTP/1.1\r\nHost: " + host + "\r\nOrigin: " + origin +
                 "\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}"));
  };
  // 401: past the origin check, stopped only by the missing secret.
  EXPECT_EQ(status("https://127.0.0.1:" + port, "127.0.0.1:" + port), 401);
  EXPECT_EQ(status("https://localhost:" + port, "localhost:" + port), 401);
  EXPECT_EQ(status("https://LOCALHOST:" + port, "127.0.0.1:" + port), 401);
  EXPECT_EQ(status("https://evil.example", "evil.example"), 403);
  EXPECT_EQ(status("https://evil.example:" + port, "evil.example:" + port), 403);
  EXPECT_EQ(status("https://127.0.0.1:1", "127.0.0.1:1"), 403);
  EXPECT_EQ(status("http://127.0.0.1:" + port, "127.0.0.1:" + port), 403);
  EXPECT_EQ(status("https://[::1]:" + port, "[::1]:" + port), 403);  // not bound there
}

}  // namespace
}  // namespace paydemo::sandbox
