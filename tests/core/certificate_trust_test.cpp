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

// Turns the first certificate in a PEM text into its DER bytes, because ChainsToCa is given the
// server's chain as DER and the CA as PEM. Text that holds no readable certificate gives an empty
// string.
std::string PemToDer(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(
      PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
  if (!cert) return {};
  // With a null pointer here i2d_X509 allocates the buffer itself and stores its address, so the
  // bytes are copied out and the buffer released with OPENSSL_free.
  unsigned char* der = nullptr;
  const int length = i2d_X509(cert.get(), &der);
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(length));
  OPENSSL_free(der);
  return out;
}

class ChainsToCaTest : public ::testing::Test {
 protected:
  // Runs once before the tests of the suite, so the keys are generated once and shared; the tests
  // only read these identities and must not change them.
  static void SetUpTestSuite() {
    std::string error;
    sandbox_ = MakeTlsIdentity("paydemo sandbox CA", {"localhost"}, {"127.0.0.1", "::1"}, &error);
    stranger_ = MakeTlsIdentity("someone else", {"localhost"}, {"127.0.0.1"}, &error);
    ASSERT_TRUE(sandbox_ && stranger_) << error;
    // These two carry the host in the common name alone. The table checks each against its own CA,
    // which leaves the missing subjectAltName entry as the reason for a refusal.
    cnOnlyIp_ = testing::MakeIdentityWithoutAltNames("127.0.0.1", &error);
    cnOnlyName_ = testing::MakeIdentityWithoutAltNames("localhost", &error);
    ASSERT_TRUE(cnOnlyIp_ && cnOnlyName_) << error;
  }
  static std::optional<TlsIdentity> sandbox_, stranger_, cnOnlyIp_, cnOnlyName_;
};
// Static members need a definition outside the class. They stay empty until SetUpTestSuite fills
// them, which is why it asserts on them before a test dereferences one.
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
      {.what = "IPv4 entry", .chain = {server}, .ca = caPem, .host = "127.0.0.1", .trusted = true},
      {.what = "IPv6 entry", .chain = {server}, .ca = caPem, .host = "::1", .trusted = true},
      {.what = "DNS entry", .chain = {server}, .ca = caPem, .host = "localhost", .trusted = true},
      {.what = "DNS name not in the certificate",
       .chain = {server},
       .ca = caPem,
       .host = "example.com",
       .trusted = false},
      {.what = "IP address not in the certificate",
       .chain = {server},
       .ca = caPem,
       .host = "127.0.0.2",
       .trusted = false},
      {.what = "IP address asked as a name",
       .chain = {server},
       .ca = caPem,
       .host = "127.0.0.1.example",
       .trusted = false},
      {.what = "a certificate of another CA",
       .chain = {strangerServer},
       .ca = caPem,
       .host = "127.0.0.1",
       .trusted = false},
      {.what = "the other CA's own certificate",
       .chain = {PemToDer(stranger_->caCertificatePem)},
       .ca = caPem,
       .host = "127.0.0.1",
       .trusted = false},
      {.what = "the CA certificate itself as the server",
       .chain = {PemToDer(caPem)},
       .ca = caPem,
       .host = "127.0.0.1",
       .trusted = false},
      {.what = "no CA configured",
       .chain = {server},
       .ca = "",
       .host = "127.0.0.1",
       .trusted = false},
      {.what = "a CA file that holds no certificate",
       .chain = {server},
       .ca = "-----BEGIN JUNK-----",
       .host = "127.0.0.1",
       .trusted = false},
      {.what = "no chain", .chain = {}, .ca = caPem, .host = "127.0.0.1", .trusted = false},
      {.what = "garbage for a certificate",
       .chain = {"\x30\x03\x02\x01"},
       .ca = caPem,
       .host = "127.0.0.1",
       .trusted = false},
      {.what = "no host", .chain = {server}, .ca = caPem, .host = "", .trusted = false},
      // Names come from subjectAltName only: a common name that spells the host is not one.
      {.what = "common name only, an IP address",
       .chain = {PemToDer(cnOnlyIp_->serverCertificatePem)},
       .ca = cnOnlyIp_->caCertificatePem,
       .host = "127.0.0.1",
       .trusted = false},
      {.what = "common name only, a DNS name",
       .chain = {PemToDer(cnOnlyName_->serverCertificatePem)},
       .ca = cnOnlyName_->caCertificatePem,
       .host = "localhost",
       .trusted = false},
  };
  for (const auto& c : cases) {
    std::string why;
    EXPECT_EQ(ChainsToCa(c.chain, c.ca, c.host, &why), c.trusted) << c.what << ": " << why;
    // A refusal has to come with a reason as well as the right verdict; nothing is asked of `why`
    // when the chain is accepted.
    if (!c.trusted) {
      EXPECT_FALSE(why.empty()) << c.what;
    }
  }
}

TEST_F(ChainsToCaTest, ACaFileWithSeveralCertificatesTrustsEach) {
  // PEM blocks can simply be joined. With the stranger's CA first and the sandbox's second, a
  // reader that stopped after the first block would fail the first expectation, and one that kept
  // only the last would fail the second.
  const std::string both = stranger_->caCertificatePem + sandbox_->caCertificatePem;
  EXPECT_TRUE(ChainsToCa({PemToDer(sandbox_->serverCertificatePem)}, both, "127.0.0.1"));
  EXPECT_TRUE(ChainsToCa({PemToDer(stranger_->serverCertificatePem)}, both, "127.0.0.1"));
}

}  // namespace
}  // namespace paydemo
