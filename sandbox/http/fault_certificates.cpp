/*
 * Keeps on disk, for each certificate fault, a certificate and key that show that fault, and makes
 * a pair anew only when the stored one no longer does. PrepareFaultCertificates reads the
 * sandbox's CA, loads or makes a second, untrusted one, then takes the faults in turn. StillShows
 * tests the stored pair against its issuer; if it fails, a new pair is issued in memory and Keep
 * writes it. A failure ends up in that fault's own entry, so the loop carries on with the others.
 */
#include "sandbox/http/fault_certificates.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>

#include "core/c_handle.h"
#include "core/certificates.h"
#include "core/file_io.h"
#include "core/openssl_handles.h"

namespace paydemo::sandbox {
namespace {

using KeyPtr = Owned<EVP_PKEY, EVP_PKEY_free>;

constexpr std::size_t kMaxPemBytes = 1024 * 1024;
constexpr long kDay = 24 * 3600;

// Missing, unreadable and oversized files look the same to the caller: nullopt.
std::optional<std::string> ReadPem(const std::string& path) {
  SmallFile file = ReadSmallFile(path, kMaxPemBytes);
  if (!file.error.empty()) return std::nullopt;
  return std::move(file.text);
}

// The BIO reads `pem` in place, without a copy, so the string must outlive it; parsing ends before
// this returns. Text that does not parse gives null.
X509Ptr CertificateFrom(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return X509Ptr(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

KeyPtr KeyFrom(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return KeyPtr(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

// Whether `time` is before now + `offset` seconds.
bool Before(const ASN1_TIME* time, long offset) {
  std::time_t at = std::time(nullptr) + offset;
  // X509_cmp_time returns 0 for a time it cannot parse, so such a time counts as not before.
  return X509_cmp_time(time, &at) < 0;
}

// Whether the files at `cert` and `key` still show `fault`, signed by `issuer` (or by their own
// key when it is null).
bool StillShows(Fault fault, const std::string& certFile, const std::string& keyFile,
                X509* issuer) {
  const auto certPem = ReadPem(certFile);
  const auto keyPem = ReadPem(keyFile);
  if (!certPem || !keyPem) return false;
  X509Ptr cert = CertificateFrom(*certPem);
  KeyPtr key = KeyFrom(*keyPem);
  // Catches a new key left beside an old certificate, as when Keep's second write failed.
  const bool fits = cert && key && X509_check_private_key(cert.get(), key.get()) == 1;
  bool shows = false;
  if (fits) {
    EVP_PKEY* signer = issuer ? X509_get0_pubkey(issuer) : X509_get0_pubkey(cert.get());
    // Checks the signature alone, hence the separate date tests below. After the CA is replaced,
    // its old certificates fail here and are issued again.
    const bool signedRight = signer && X509_verify(cert.get(), signer) == 1;
    const ASN1_TIME* from = X509_get0_notBefore(cert.get());
    const ASN1_TIME* until = X509_get0_notAfter(cert.get());
    // A certificate meant to be valid but for its one fault stays so for at least a day more.
    const bool validNow = Before(from, 0) && !Before(until, kDay);
    switch (fault) {
      case Fault::kTlsExpired:
        shows = signedRight && Before(until, 0);
        break;
      // Issued to start in 24 hours, a certificate passes for the next 23; with less than an hour
      // to go it fails.
      case Fault::kTlsNotYetValid:
        // "From tomorrow" for at least another hour; past that it is made again.
        shows = signedRight && !Before(from, 3600);
        break;
      default:
        shows = signedRight && validNow;
        break;
    }
  }
  // Failed parsing leaves entries in this thread's OpenSSL error queue, where a later TLS call's
  // error check could take them for its own.
  ERR_clear_error();
  return shows;
}

// For example, "tls_wrong_name" gives "wrong-name".
std::string FileStem(Fault fault) {
  std::string name(FaultName(fault));
  if (name.starts_with("tls_")) name.erase(0, 4);
  for (char& c : name)
    if (c == '_') c = '-';
  return name;
}

// Writes the key first: a certificate without its key would look complete.
std::string Keep(const std::string& certFile, const std::string& keyFile,
                 const ServerCertificate& made) {
  if (auto e = WriteFileAtomically(keyFile, made.keyPem, 0600); !e.empty()) return e;
  return WriteFileAtomically(certFile, made.certificatePem, 0644);
}

}  // namespace

std::vector<FaultCertificateFile> PrepareFaultCertificates(const FaultCertificateSource& source) {
  std::vector<FaultCertificateFile> files;
  std::string folderError;
  // EEXIST is the usual case after the first start. Any other failure is copied into each fault's
  // entry below.
  if (::mkdir(source.folder.c_str(), 0700) != 0 && errno != EEXIST) {
    folderError = "cannot make " + source.folder + ": " + std::strerror(errno);
  }
  const auto caPem = ReadPem(source.caFile);
  const auto caKeyPem = ReadPem(source.caKeyFile);
  X509Ptr ca = caPem ? CertificateFrom(*caPem) : nullptr;

  // The untrusted CA is kept too, so that its certificate stays the same from start to start.
  const std::string otherCaFile = source.folder + "/untrusted-ca.pem";
  const std::string otherCaKeyFile = source.folder + "/untrusted-ca.key";
  X509Ptr otherCa;
  std::optional<std::string> otherCaPem, otherCaKeyPem;
  std::string otherCaError;
  if (folderError.empty()) {
    otherCaPem = ReadPem(otherCaFile);
    otherCaKeyPem = ReadPem(otherCaKeyFile);
    if (otherCaPem) otherCa = CertificateFrom(*otherCaPem);
    // The certificate and key are replaced together if either is missing or does not parse. The
    // stored tls_untrusted certificate then no longer verifies and is reissued too.
    if (!otherCa || !otherCaKeyPem || !KeyFrom(*otherCaKeyPem)) {
      std::string error;
      const auto identity = MakeTlsIdentity("paydemo sandbox untrusted CA (tls_untrusted)",
                                            source.dnsNames, source.ipAddresses, &error);
      if (!identity) {
        otherCaError = "cannot make the untrusted CA: " + error;
      } else if (auto e = WriteFileAtomically(otherCaKeyFile, identity->caKeyPem, 0600);
                 !e.empty() ||
                 !(e = WriteFileAtomically(otherCaFile, identity->caCertificatePem, 0644))
                      .empty()) {
        otherCaError = e;
      } else {
        otherCaPem = identity->caCertificatePem;
        otherCaKeyPem = identity->caKeyPem;
        otherCa = CertificateFrom(*otherCaPem);
      }
    }
  }
  ERR_clear_error();

  for (Fault fault : kAllFaults) {
    if (!IsCertificateFault(fault)) continue;
    FaultCertificateFile file{fault, source.folder + "/" + FileStem(fault) + ".pem",
                              source.folder + "/" + FileStem(fault) + ".key", ""};
    const bool fromOtherCa = fault == Fault::kTlsUntrusted;
    const bool selfSigned = fault == Fault::kTlsSelfSigned;
    // Null for the self-signed fault, which makes StillShows verify with the certificate's own
    // key.
    X509* issuer = fromOtherCa ? otherCa.get() : selfSigned ? nullptr : ca.get();
    // Each later step runs only while this is empty, so the first cause is the one reported.
    std::string error = folderError;
    if (error.empty() && fromOtherCa && !otherCa) error = otherCaError;
    if (error.empty() && !fromOtherCa && !selfSigned && (!ca || !caKeyPem)) {
      error = "needs the sandbox's CA and its key (" + source.caFile + ", " + source.caKeyFile +
              "), and one of them cannot be read";
    }
    if (error.empty() && !StillShows(fault, file.certFile, file.keyFile, issuer)) {
      std::optional<ServerCertificate> made;
      switch (fault) {
        case Fault::kTlsUntrusted:
          made = IssueServerCertificate(*otherCaPem, *otherCaKeyPem, source.dnsNames,
                                        source.ipAddresses, &error);
          break;
        case Fault::kTlsExpired:
          // The check above guarantees both CA texts here. Validity runs from 30 days ago to
          // yesterday, so StillShows keeps accepting it as expired.
          made = IssueServerCertificate(*caPem, *caKeyPem, source.dnsNames, source.ipAddresses,
                                        &error, {-30 * kDay, -kDay});
          break;
        case Fault::kTlsNotYetValid:
          made = IssueServerCertificate(*caPem, *caKeyPem, source.dnsNames, source.ipAddresses,
                                        &error, {kDay, 825 * kDay});
          break;
        case Fault::kTlsWrongName:
          // Only the name is wrong: the CA is the real one and no IP address is listed.
          made = IssueServerCertificate(*caPem, *caKeyPem, {kWrongCertificateName}, {}, &error);
          break;
        // The self-signed fault comes here, as would a new certificate fault without its own case.
        default:
          made = MakeSelfSignedCertificate(source.dnsNames, source.ipAddresses, &error);
          break;
      }
      if (!made) {
        error.insert(0, "cannot make its certificate: ");
      } else {
        error = Keep(file.certFile, file.keyFile, *made);
      }
    }
    ERR_clear_error();
    // An empty certFile is how ConnectionFaultKit::Load recognises a failed entry and knows to
    // report `error`.
    if (!error.empty()) {
      file.certFile.clear();
      file.keyFile.clear();
      file.error = std::move(error);
    }
    files.push_back(std::move(file));
  }
  return files;
}

}  // namespace paydemo::sandbox
