// The browser's check of a server certificate against the one private CA of the settings.

#include "core/certificate_trust.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/certificates.h"
#include "tests/support/tls_test_server.h"

namespace paydemo {
namespace {

std::string PemToDer(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(
      PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
  if (!cert) return {};
  unsigned char* der = nullptr;
  const int length = i2d_X509(cert.get(), &der);
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(length));
  OPENSSL_free(der);
  return out;
}

class ChainsToCaTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string error;
    sandbox_ = MakeTlsIdentity("paydemo sandbox CA", {"localhost"}, {"127.0.0.1", "::1"}, &error);
    stranger_ = MakeTlsIdentity("someone else", {"localhost"}, {"127.0.0.1"}, &error);
    ASSERT_TRUE(sandbox_ && stranger_) << error;
    cnOnlyIp_ = testing::MakeIdentityWithoutAltNames("127.0.0.1", &error);
    cnOnlyName_ = testing::MakeIdentityWithoutAltNames("localhost", &error);
    ASSERT_TRUE(cnOnlyIp_ && cnOnlyName_) << error;
  }
  static std::optional<TlsIdentity> sandbox_, stranger_, cnOnlyIp_, cnOnlyName_;
};
std::optional<TlsIdentity> ChainsToCaTest::sandbox_, ChainsToCaTest::stranger_,
    ChainsToCaTest::cnOnlyIp_, ChainsToCaTest::cnOnlyName_;

TEST_F(ChainsToCaTest, AcceptsOnlyTheConfiguredCaForTheNamedHost) {
  const std::string server = PemToDer(sandbox_->serverCertificatePem);
  const std::string strangerServer = PemToDer(stranger_->serverCertificatePem);
  const std::string caPem = sandbox_->caCertificatePem;
  const struct {
    const char* what;
    std::vector<std::string> chain;
    std::string ca;
    std::string host;
    bool trusted;
  } cases[] = {
      {"IPv4 entry", {server}, caPem, "127.0.0.1", true},
      {"IPv6 entry", {server}, caPem, "::1", true},
      {"DNS entry", {server}, caPem, "localhost", true},
      {"DNS name not in the certificate", {server}, caPem, "example.com", false},
      {"IP address not in the certificate", {server}, caPem, "127.0.0.2", false},
      {"IP address asked as a name", {server}, caPem, "127.0.0.1.example", false},
      {"a certificate of another CA", {strangerServer}, caPem, "127.0.0.1", false},
      {"the other CA's own certificate",
       {PemToDer(stranger_->caCertificatePem)},
       caPem,
       "127.0.0.1",
       false},
      {"the CA certificate itself as the server", {PemToDer(caPem)}, caPem, "127.0.0.1", false},
      {"no CA configured", {server}, "", "127.0.0.1", false},
      {"a CA file that holds no certificate", {server}, "-----BEGIN JUNK-----", "127.0.0.1", false},
      {"no chain", {}, caPem, "127.0.0.1", false},
      {"garbage for a certificate", {"\x30\x03\x02\x01"}, caPem, "127.0.0.1", false},
      {"no host", {server}, caPem, "", false},
      // Names come from subjectAltName only: a common name that spells the host is not one.
      {"common name only, an IP address",
       {PemToDer(cnOnlyIp_->serverCertificatePem)},
       cnOnlyIp_->caCertificatePem,
       "127.0.0.1",
       false},
      {"common name only, a DNS name",
       {PemToDer(cnOnlyName_->serverCertificatePem)},
       cnOnlyName_->caCertificatePem,
       "localhost",
       false},
  };
  for (const auto& c : cases) {
    std::string why;
    EXPECT_EQ(ChainsToCa(c.chain, c.ca, c.host, &why), c.trusted) << c.what << ": " << why;
    if (!c.trusted) {
      EXPECT_FALSE(why.empty()) << c.what;
    }
  }
}

TEST_F(ChainsToCaTest, ACaFileWithSeveralCertificatesTrustsEach) {
  const std::string both = stranger_->caCertificatePem + sandbox_->caCertificatePem;
  EXPECT_TRUE(ChainsToCa({PemToDer(sandbox_->serverCertificatePem)}, both, "127.0.0.1"));
  EXPECT_TRUE(ChainsToCa({PemToDer(stranger_->serverCertificatePem)}, both, "127.0.0.1"));
}

}  // namespace
}  // namespace paydemo
