// Connection faults over real TLS: what a verifying client finds wrong with each certificate,
// what a client that does not verify is told when it carries on, how far `from` and `count`
// reach, and the handshakes that stall, break or are reset.

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/certificates.h"
#include "core/reply_reader.h"
#include "core/service_protocol.h"
#include "sandbox/http/fault_certificates.h"
#include "sandbox/http/sandbox_server.h"
#include "tests/support/raw_tls_client.h"
#include "tests/support/scratch_folder.h"

namespace paydemo::sandbox {
namespace {

using namespace std::chrono_literals;
using paydemo::testing::RawTlsClient;
using Clock = std::chrono::steady_clock;

constexpr const char* kPassword = "123456";

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string ReplyText(const std::string& reply, const char* path) {
  ReplyReader reader;
  if (!reader.Load(reply)) return "<not XML>";
  return reader.NodeText(path);
}

// A state folder's CA and server certificate, the fault certificates made from them, and the
// sandbox served on a loopback port with them.
class ConnectionFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    ASSERT_FALSE(dir_.empty());
    std::string error;
    const auto identity = MakeTlsIdentity("test CA", {"localhost"}, {"127.0.0.1"}, &error);
    ASSERT_TRUE(identity) << error;
    std::ofstream(dir_ + "/ca.pem") << identity->caCertificatePem;
    std::ofstream(dir_ + "/ca.key") << identity->caKeyPem;
    std::ofstream(dir_ + "/server.pem") << identity->serverCertificatePem;
    std::ofstream(dir_ + "/server.key") << identity->serverKeyPem;

    ServiceConfig config;
    config.account = {1032, 228226448, 74, kPassword};
    config.log = [](const std::string&) {};
    ServerLimits limits;
    limits.threads = 2;
    server_ = SandboxServer::Create(dir_ + "/server.pem", dir_ + "/server.key", std::move(config),
                                    &error, limits);
    ASSERT_NE(server_, nullptr) << error;
    const auto problems = server_->UseFaultCertificates(PrepareFaultCertificates(Source()));
    ASSERT_TRUE(problems.empty()) << problems.front().second;
    port_ = server_->Bind("127.0.0.1", 0, &error);
    ASSERT_GT(port_, 0) << error;
    server_->SetBaseUrl("https://127.0.0.1:" + std::to_string(port_));
    running_ = std::async(std::launch::async, [this] { server_->Run(); });
  }

  void TearDown() override {
    if (server_) {
      server_->Stop();
      running_.wait();
    }
  }

  FaultCertificateSource Source() const {
    return {dir_ + "/faults", dir_ + "/ca.pem", dir_ + "/ca.key", {"localhost"}, {"127.0.0.1"}};
  }

  void Arm(Fault fault, const std::string& from = "127.0.0.2", int count = 1, int seconds = 5) {
    Scenario s;
    s.fault = fault;
    s.from = from;
    s.remaining = count;
    s.seconds = seconds;
    const auto armed = server_->service().scenarios().Arm(s);
    ASSERT_TRUE(armed.scenario) << armed.error;
  }

  // How a client that checks the certificate against the sandbox's CA and for 127.0.0.1 ends
  // its handshake: X509_V_OK, or what it found wrong. -1 when there was no handshake at all.
  long VerifyResult(const char* source = "127.0.0.2") const {
    auto ctx = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>(SSL_CTX_new(TLS_client_method()),
                                                                 SSL_CTX_free);
    SSL_CTX_load_verify_locations(ctx.get(), (dir_ + "/ca.pem").c_str(), nullptr);
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{}, to{};
    from.sin_family = to.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &from.sin_addr);
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    to.sin_port = htons(static_cast<std::uint16_t>(port_));
    long result = -1;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
      SSL* ssl = SSL_new(ctx.get());
      SSL_set_fd(ssl, fd);
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), "127.0.0.1");
      const bool done = SSL_connect(ssl) == 1;
      const long verify = SSL_get_verify_result(ssl);
      result = done || verify != X509_V_OK ? verify : -1;
      SSL_free(ssl);
    }
    ERR_clear_error();
    ::close(fd);
    return result;
  }

  // A CreateSession sent on a connection from `source` that trusts any certificate; the
  // answer, or "" when there was no handshake.
  std::string CreateFrom(const char* source) const {
    auto c = RawTlsClient::Connect(port_, source, 5s);
    if (!c) return "";
    const std::string body = DirectCreateSessionBody(
        {"1032", "228226448", "74", kPassword, "Simple", "SALE", "1.00", "7"},
        AnsiCodePage::Default());
    c->Send("POST " + std::string(kCreateSessionPath) +
            " HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/x-www-form-urlencoded"
            "\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\n\r\n" + body);
    return c->ReadAnswer(5s);
  }

  // A GET of `path` from `source`; the answer, or "" when there was no handshake.
  std::string GetFrom(const char* source, const std::string& path) const {
    auto c = RawTlsClient::Connect(port_, source, 5s);
    if (!c) return "";
    c->Send("GET " + path + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
    return c->ReadAnswer(5s);
  }

  // Newest first, once there are `atLeast` of them (an entry is added once its answer has
  // gone, which may be just after the client read it) or a few seconds have passed.
  std::vector<LoggedRequest> LoggedEntries(std::size_t atLeast = 0) const {
    const auto deadline = Clock::now() + 5s;
    for (;;) {
      server_->service().requestLog().Flush();
      auto entries = server_->service().requestLog().Newest(0, 1000).entries;
      if (entries.size() >= atLeast || Clock::now() > deadline) return entries;
      std::this_thread::sleep_for(10ms);
    }
  }

  testing::ScratchFolder scratch_{"paydemo-connection-faults"};
  const std::string dir_ = scratch_.path();
  std::unique_ptr<SandboxServer> server_;
  std::future<void> running_;
  int port_ = 0;
};

// Each certificate fault: a verifying client stops at the handshake for the right reason and
// sends nothing; one that does not verify gets an Error reply naming the problem, its session is
// not made, and the log says which fault it met.
TEST_F(ConnectionFaultTest, BadCertificatesAreRefusedByVerifiersAndReportedToOthers) {
  const struct {
    Fault fault;
    long verifyError;
  } cases[] = {
      {Fault::kTlsUntrusted, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
      {Fault::kTlsExpired, X509_V_ERR_CERT_HAS_EXPIRED},
      {Fault::kTlsNotYetValid, X509_V_ERR_CERT_NOT_YET_VALID},
      {Fault::kTlsWrongName, X509_V_ERR_IP_ADDRESS_MISMATCH},
      {Fault::kTlsSelfSigned, X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT},
  };
  ASSERT_EQ(VerifyResult(), X509_V_OK);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(FaultName(c.fault)));
    Arm(c.fault);
    const std::size_t loggedBefore = LoggedEntries().size();
    EXPECT_EQ(VerifyResult(), c.verifyError);
    EXPECT_EQ(LoggedEntries().size(), loggedBefore);

    Arm(c.fault);
    const std::string answer = CreateFrom("127.0.0.2");
    EXPECT_EQ(RawTlsClient::Status(answer), 200) << answer;
    const std::string body = RawTlsClient::Body(answer);
    EXPECT_EQ(ReplyText(body, "/reply/response"), "Error");
    const std::string description = ReplyText(body, "/reply/description");
    EXPECT_NE(description.find(kAcceptedBadCertificate), std::string::npos) << description;
    EXPECT_NE(description.find(CertificateProblem(c.fault)), std::string::npos) << description;
    EXPECT_EQ(ReplyText(body, "/reply/datablock/sessionid"), "");

    const auto logged = LoggedEntries(loggedBefore + 1);
    ASSERT_EQ(logged.size(), loggedBefore + 1);
    EXPECT_EQ(logged[0].fault, FaultName(c.fault));
    EXPECT_EQ(logged[0].operation, "CreateSession");
    EXPECT_EQ(logged[0].requestBody.find(kPassword), std::string::npos) << logged[0].requestBody;
  }
  EXPECT_TRUE(server_->service().store().Sessions().empty());
  EXPECT_TRUE(server_->service().scenarios().List().empty());

  // Each client that carried on is in the integration report, an error naming its fault; the
  // verifying ones sent nothing and are not. (Five failed creates in a row are a retry of their
  // own, which the report may add.) It takes an entry just after the log.
  const FindingLog& findings = server_->service().findings();
  FindingLog::Query errors;
  errors.severity = Severity::kError;
  for (int i = 0; i < 500 && findings.Newest(errors, 0, 0).total < std::size(cases); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  const auto report = findings.Newest(errors, 0, 100);
  ASSERT_EQ(report.total, std::size(cases));
  for (const auto& c : cases) {
    const std::string fault(FaultName(c.fault));
    EXPECT_EQ(std::count_if(report.findings.begin(), report.findings.end(),
                            [&](const Finding& f) {
                              return f.check == "accepted-bad-certificate" &&
                                     f.message.find(" " + fault + " connection") !=
                                         std::string::npos;
                            }),
              1)
        << fault;
  }
}

// `from` keeps a fault to its address, `count` to that many connections; everyone else, the
// control API and the pages included, is served as usual meanwhile.
TEST_F(ConnectionFaultTest, FromAndCountBoundWhichConnectionsAreHit) {
  Arm(Fault::kTcpReset, "127.0.0.2", 2);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(ReplyText(RawTlsClient::Body(CreateFrom("127.0.0.1")), "/reply/response"), "Success");
  }
  EXPECT_EQ(CreateFrom("127.0.0.2"), "");
  EXPECT_EQ(CreateFrom("127.0.0.2"), "");
  EXPECT_EQ(ReplyText(RawTlsClient::Body(CreateFrom("127.0.0.2")), "/reply/response"), "Success");

  // Without `from`, the next connection is hit whoever makes it, and only that one.
  Arm(Fault::kTlsCut, "");
  EXPECT_EQ(CreateFrom("127.0.0.3"), "");
  EXPECT_EQ(ReplyText(RawTlsClient::Body(CreateFrom("127.0.0.2")), "/reply/response"), "Success");
  const auto logged = LoggedEntries(5);
  ASSERT_EQ(logged.size(), 5u);
  for (const auto& entry : logged) EXPECT_EQ(entry.fault, "");
}

// While a fault waits for one address, the control API and the pages answer every other one
// as usual, and the fault is still there for its own address afterwards.
TEST_F(ConnectionFaultTest, AFaultForOneAddressLeavesTheControlApiAndPagesToOthers) {
  for (Fault fault : {Fault::kTcpReset, Fault::kTlsUntrusted}) {
    SCOPED_TRACE(std::string(FaultName(fault)));
    Arm(fault, "127.0.0.2");
    const std::string scenarios = GetFrom("127.0.0.1", "/control/scenarios");
    EXPECT_EQ(RawTlsClient::Status(scenarios), 200) << scenarios;
    EXPECT_NE(RawTlsClient::Body(scenarios).find(FaultName(fault)), std::string::npos) << scenarios;
    for (const char* page : {"/", "/requests.json"}) {
      const std::string answer = GetFrom("127.0.0.1", page);
      EXPECT_EQ(RawTlsClient::Status(answer), 200) << page << "\n" << answer;
      EXPECT_EQ(RawTlsClient::Body(answer).find(kAcceptedBadCertificate), std::string::npos)
          << page;
    }
    ASSERT_EQ(server_->service().scenarios().List().size(), 1u);
    if (fault == Fault::kTcpReset) {
      EXPECT_EQ(RawTlsClient::Connect(port_, "127.0.0.2", 5s), nullptr);
    } else {
      EXPECT_EQ(VerifyResult("127.0.0.2"), X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
    }
    EXPECT_TRUE(server_->service().scenarios().List().empty());
  }
}

// The handshakes that go wrong end within their bounds, each as it says.
TEST_F(ConnectionFaultTest, BrokenHandshakesEndWithinTheirBounds) {
  Arm(Fault::kTlsStall, "127.0.0.2", 1, 1);
  auto start = Clock::now();
  EXPECT_EQ(RawTlsClient::Connect(port_, "127.0.0.2", 5s), nullptr);
  // Closed by the sandbox after its second, not by the client's own limit.
  EXPECT_GE(Clock::now() - start, 900ms);
  EXPECT_LT(Clock::now() - start, 4s);

  for (Fault fault : {Fault::kTlsCut, Fault::kTcpReset}) {
    SCOPED_TRACE(std::string(FaultName(fault)));
    Arm(fault);
    start = Clock::now();
    EXPECT_EQ(RawTlsClient::Connect(port_, "127.0.0.2", 5s), nullptr);
    EXPECT_LT(Clock::now() - start, 4s);
  }

  // Only TLS 1.0 and 1.1 are offered: a client of today finds no version in common, one that
  // still speaks 1.1 gets through and is served.
  Arm(Fault::kTlsOldProtocol, "127.0.0.1");
  EXPECT_EQ(RawTlsClient::Connect(port_, RawTlsClient::Offer{TLS1_2_VERSION, nullptr}), nullptr);
  Arm(Fault::kTlsOldProtocol, "127.0.0.1");
  auto old =
      RawTlsClient::Connect(port_, RawTlsClient::Offer{TLS1_1_VERSION, "DEFAULT:@SECLEVEL=0"});
  ASSERT_NE(old, nullptr);
  old->Send("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_EQ(RawTlsClient::Status(old->ReadAnswer(5s)), 200);
  EXPECT_TRUE(server_->service().scenarios().List().empty());
}

// The certificates are kept from start to start; the ones signed by the sandbox's CA are made
// again when that CA is replaced, since they would otherwise show another fault than theirs.
TEST_F(ConnectionFaultTest, FaultCertificatesAreKeptAndFollowTheCa) {
  const auto first = PrepareFaultCertificates(Source());
  std::vector<std::string> kept;
  kept.reserve(first.size());
  for (const auto& f : first) kept.push_back(Slurp(f.certFile));
  const auto again = PrepareFaultCertificates(Source());
  ASSERT_EQ(first.size(), again.size());
  for (std::size_t i = 0; i < first.size(); ++i) {
    EXPECT_EQ(Slurp(again[i].certFile), kept[i]) << first[i].certFile;
  }
  std::string error;
  const auto other = MakeTlsIdentity("another CA", {"localhost"}, {"127.0.0.1"}, &error);
  ASSERT_TRUE(other) << error;
  std::ofstream(dir_ + "/ca.pem") << other->caCertificatePem;
  std::ofstream(dir_ + "/ca.key") << other->caKeyPem;
  const auto remade = PrepareFaultCertificates(Source());
  for (std::size_t i = 0; i < first.size(); ++i) {
    const bool signedByCa =
        first[i].fault != Fault::kTlsUntrusted && first[i].fault != Fault::kTlsSelfSigned;
    EXPECT_EQ(Slurp(remade[i].certFile) != kept[i], signedByCa) << first[i].certFile;
  }

  // Without the CA's key they cannot be made; arming them is then refused, saying why.
  std::filesystem::remove(dir_ + "/faults/expired.pem");
  std::filesystem::remove(dir_ + "/ca.key");
  const auto without = PrepareFaultCertificates(Source());
  server_->UseFaultCertificates(without);
  Scenario s;
  s.fault = Fault::kTlsExpired;
  const auto armed = server_->service().scenarios().Arm(s);
  EXPECT_FALSE(armed.scenario);
  EXPECT_NE(armed.error.find("ca.key"), std::string::npos) << armed.error;
}

}  // namespace
}  // namespace paydemo::sandbox
