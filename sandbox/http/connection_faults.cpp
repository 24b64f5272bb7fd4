#include "sandbox/http/connection_faults.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <sys/socket.h>

#include "core/file_io.h"
#include "core/openssl_handles.h"

namespace paydemo::sandbox {
namespace {

// The suites TLS 1.0 and 1.1 can agree on with the sandbox's EC key or an RSA key in its place.
constexpr const char* kOldSuites =
    "ECDHE-ECDSA-AES128-SHA:ECDHE-ECDSA-AES256-SHA:ECDHE-RSA-AES128-SHA:ECDHE-RSA-AES256-SHA:"
    "@SECLEVEL=0";

constexpr std::size_t kMaxPemBytes = 1024 * 1024;

}  // namespace

void ConnectionFaultKit::Load(const std::vector<FaultCertificateFile>& files,
                              std::vector<std::pair<Fault, std::string>>* problems) {
  for (const auto& f : files) {
    if (f.certFile.empty()) {
      if (problems) problems->emplace_back(f.fault, f.error);
      continue;
    }
    const SmallFile certPem = ReadSmallFile(f.certFile, kMaxPemBytes);
    const SmallFile keyPem = ReadSmallFile(f.keyFile, kMaxPemBytes);
    Identity identity{f.fault, nullptr, nullptr};
    if (certPem.error.empty() && keyPem.error.empty()) {
      BioPtr certBio(BIO_new_mem_buf(certPem.text.data(), static_cast<int>(certPem.text.size())));
      BioPtr keyBio(BIO_new_mem_buf(keyPem.text.data(), static_cast<int>(keyPem.text.size())));
      if (certBio && keyBio) {
        identity.cert.reset(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr));
        identity.key.reset(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
      }
    }
    ERR_clear_error();
    if (!identity.cert || !identity.key) {
      if (problems) problems->emplace_back(f.fault, "cannot read " + f.certFile + " or its key");
      continue;
    }
    std::erase_if(identities_, [&](const Identity& i) { return i.fault == f.fault; });
    identities_.push_back(std::move(identity));
  }
}

bool ConnectionFaultKit::Has(Fault fault) const {
  if (!IsCertificateFault(fault)) return true;
  for (const auto& i : identities_)
    if (i.fault == fault) return true;
  return false;
}

bool ConnectionFaultKit::Apply(SSL* ssl, Fault fault) const {
  bool done = true;
  if (fault == Fault::kTlsOldProtocol) {
    // Security level 0 is what lets OpenSSL speak these at all (their handshake signs with
    // SHA-1); it is this connection's alone.
    SSL_set_security_level(ssl, 0);
    done = SSL_set_min_proto_version(ssl, TLS1_VERSION) == 1 &&
           SSL_set_max_proto_version(ssl, TLS1_1_VERSION) == 1 &&
           SSL_set_cipher_list(ssl, kOldSuites) == 1;
  } else if (IsCertificateFault(fault)) {
    done = false;
    for (const auto& i : identities_) {
      if (i.fault != fault) continue;
      // In place of the context's certificate, for this connection only; the chain goes with
      // it, so a client sees no intermediate of the real one.
      done = SSL_use_cert_and_key(ssl, i.cert.get(), i.key.get(), nullptr, 1) == 1;
      break;
    }
  }
  ERR_clear_error();
  return done;
}

void ResetConnection(boost::asio::ip::tcp::socket& socket) {
  // A zero linger time makes close send a reset and drop whatever is queued.
  boost::system::error_code ec;
  socket.set_option(boost::asio::socket_base::linger(true, 0), ec);
  socket.close(ec);
}

}  // namespace paydemo::sandbox
