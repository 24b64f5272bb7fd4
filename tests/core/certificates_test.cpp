/*
 * Checks a freshly made TLS identity with OpenSSL's own verification functions, so that the
 * project's trust check plays no part in the result. The PEM texts are parsed back into
 * certificates, the server's is verified against a store holding just its CA, and its names are
 * then asked for one by one. A malformed address must be refused with an error that quotes it.
 */
#include "core/certificates.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace paydemo {
namespace {

// The result owns the certificate and is null when the PEM does not parse, so callers assert on it
// before use.
std::unique_ptr<X509, decltype(&X509_free)> ReadCertificate(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  return {PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free};
}

TEST(MakeTlsIdentity, ServerCertificateChainsToTheCaForItsNamesOnly) {
  std::string error;
  const auto identity =
      MakeTlsIdentity("paydemo test CA", {"localhost"}, {"127.0.0.1", "::1"}, &error);
  ASSERT_TRUE(identity) << error;
  auto ca = ReadCertificate(identity->caCertificatePem);
  auto server = ReadCertificate(identity->serverCertificatePem);
  ASSERT_TRUE(ca && server);
  EXPECT_EQ(X509_check_ca(ca.get()), 1);
  // X509_check_ca has several nonzero answers for different kinds of CA; 1 is the one for a proper
  // version 3 CA certificate.
  EXPECT_NE(X509_check_ca(server.get()), 1);

  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
  // The store takes its own reference to the CA, so `ca` still frees its own.
  ASSERT_EQ(X509_STORE_add_cert(store.get(), ca.get()), 1);
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(),
                                                                      X509_STORE_CTX_free);
  ASSERT_EQ(X509_STORE_CTX_init(ctx.get(), store.get(), server.get(), nullptr), 1);
  // Verification then also requires the certificate's extensions to allow use as a TLS server, not
  // just a good signature.
  X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_SERVER);
  EXPECT_EQ(X509_verify_cert(ctx.get()), 1)
      << X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get()));

  EXPECT_EQ(X509_check_host(server.get(), "localhost", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_check_ip_asc(server.get(), "127.0.0.1", 0), 1);
  EXPECT_EQ(X509_check_ip_asc(server.get(), "::1", 0), 1);
  // A mismatch gives 0 and an internal error a negative number, so the refusals are tested as "not
  // 1".
  EXPECT_NE(X509_check_host(server.get(), "example.com", 0, 0, nullptr), 1);
  EXPECT_NE(X509_check_ip_asc(server.get(), "127.0.0.2", 0), 1);

  // Every call makes a fresh authority.
  const auto other = MakeTlsIdentity("paydemo test CA", {"localhost"}, {});
  ASSERT_TRUE(other);
  EXPECT_NE(other->caKeyPem, identity->caKeyPem);
}

TEST(MakeTlsIdentity, RefusesAnAddressThatIsNotOne) {
  std::string error;
  EXPECT_FALSE(MakeTlsIdentity("ca", {}, {"127.0.0.1.5"}, &error));
  EXPECT_NE(error.find("127.0.0.1.5"), std::string::npos) << error;
}

}  // namespace
}  // namespace paydemo
