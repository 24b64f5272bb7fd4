/*
 * Makes P-256 keys and the X.509 certificates for them, and hands them out as PEM text. Each
 * certificate takes the same path: NewCertificate fills in serial, dates, subject and public key,
 * the caller then sets the issuer name and the extensions, and the signature comes last because it
 * covers all of that. The helpers report failure as null, false or an empty string and leave the
 * reason in OpenSSL's error queue. The three public functions empty that queue on entry, and their
 * `fail` lambdas turn what it holds into the caller's `error`.
 */
#include "core/certificates.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "core/c_handle.h"
#include "core/openssl_handles.h"

namespace paydemo {

namespace {

using KeyPtr = Owned<EVP_PKEY, EVP_PKEY_free>;
using ExtensionPtr = Owned<X509_EXTENSION, X509_EXTENSION_free>;
using NamesPtr = Owned<GENERAL_NAMES, GENERAL_NAMES_free>;
using NamePtr = Owned<GENERAL_NAME, GENERAL_NAME_free>;
using BigNumPtr = Owned<BIGNUM, BN_free>;

// The reason OpenSSL gives for the latest failure, prefixed by what was being done.
std::string Failure(const char* what) {
  std::string text = what;
  // Peeking takes the newest entry, the one nearest to the failed call; 0 means an empty queue,
  // and the text is then `what` alone.
  const unsigned long code = ERR_peek_last_error();
  if (code != 0) {
    char reason[256];
    ERR_error_string_n(code, reason, sizeof reason);
    text += ": ";
    text += reason;
  }
  // The peek left the entries queued; without this they could be reported for a later, unrelated
  // failure on this thread.
  ERR_clear_error();
  return text;
}

KeyPtr MakeKey() { return KeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")); }

// `value` is read as OpenSSL configuration syntax, so pass fixed strings only. "hash" is computed
// from the key of `cert` and "keyid" is copied from `issuer`, so both must already be in place.
// X509_add_ext stores a copy, hence `ext` is still freed here; -1 appends.
bool AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  // `ctx` starts uninitialised; this sets its configuration database to null, as no value here
  // refers to one.
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  ExtensionPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

// A certificate for `key`, valid as `validity` says, with a random serial.
X509Ptr NewCertificate(EVP_PKEY* key, const std::string& commonName, CertificateValidity validity) {
  X509Ptr cert(X509_new());
  // Versions count from zero: 2 means X.509 v3, the version that allows extensions.
  if (!cert || X509_set_version(cert.get(), 2) != 1) return nullptr;
  unsigned char serialBytes[16];
  if (RAND_bytes(serialBytes, sizeof serialBytes) != 1) return nullptr;
  // A first byte of 0xFF becomes 0x7F, which leaves 127 random bits.
  serialBytes[0] &= 0x7F;  // serials are positive
  BigNumPtr serial(BN_bin2bn(serialBytes, sizeof serialBytes, nullptr));
  // The serial is written straight into the certificate's own field, so there is no result to
  // free.
  if (!serial || !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get()))) {
    return nullptr;
  }
  // Both offsets count from the current time: made at 12:00 UTC with fromSeconds -3600, the
  // certificate is valid from 11:00 UTC.
  if (!X509_gmtime_adj(X509_getm_notBefore(cert.get()), validity.fromSeconds) ||
      !X509_gmtime_adj(X509_getm_notAfter(cert.get()), validity.untilSeconds)) {
    return nullptr;
  }
  // `name` points into the certificate and is edited in place; it must not be freed. OpenSSL
  // refuses a common name that is empty or longer than 64 characters, and the result is then null.
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1,
                                 0) != 1 ||
      X509_set_pubkey(cert.get(), key) != 1) {
    return nullptr;
  }
  // Still without issuer, extensions and signature: the caller adds them, in that order.
  return cert;
}

// subjectAltName built entry by entry, so that no caller text is read as configuration syntax.
bool AddSubjectAltNames(X509* cert, const std::vector<std::string>& dnsNames,
                        const std::vector<std::string>& ipAddresses, std::string* error) {
  NamesPtr names(GENERAL_NAMES_new());
  if (!names) return false;
  for (const auto& dns : dnsNames) {
    NamePtr entry(GENERAL_NAME_new());
    ASN1_IA5STRING* text = ASN1_IA5STRING_new();
    // Until it is handed to `entry`, `text` has no owner, so this path frees it by hand; freeing
    // null is harmless.
    if (!entry || !text || ASN1_STRING_set(text, dns.data(), static_cast<int>(dns.size())) != 1) {
      ASN1_IA5STRING_free(text);
      return false;
    }
    GENERAL_NAME_set0_value(entry.get(), GEN_DNS, text);
    // The list owns the entry only once the push succeeds. On failure `entry` still frees it, and
    // on success it must let go, or the entry would be freed twice.
    if (!sk_GENERAL_NAME_push(names.get(), entry.get())) return false;
    (void)entry.release();
  }
  for (const auto& ip : ipAddresses) {
    ASN1_OCTET_STRING* address = a2i_IPADDRESS(ip.c_str());
    if (!address) {
      if (error) *error = "not an IP address: " + ip;
      return false;
    }
    NamePtr entry(GENERAL_NAME_new());
    if (!entry) {
      ASN1_OCTET_STRING_free(address);
      return false;
    }
    GENERAL_NAME_set0_value(entry.get(), GEN_IPADD, address);
    if (!sk_GENERAL_NAME_push(names.get(), entry.get())) return false;
    (void)entry.release();
  }
  // The list is encoded into the certificate, so `names` still frees its own copy. The extension
  // is not critical.
  return X509_add1_ext_i2d(cert, NID_subject_alt_name, names.get(), 0, 0) == 1;
}

std::string ToPem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return {};
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  // `data` belongs to the BIO and goes with it, so the text is copied out before returning.
  return std::string(data, static_cast<std::size_t>(size));
}

// With no cipher given, the key is written unencrypted.
std::string ToPem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio ||
      PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return {};
  }
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

std::string CommonNameFor(const std::vector<std::string>& dnsNames,
                          const std::vector<std::string>& ipAddresses) {
  return !dnsNames.empty()      ? dnsNames.front()
         : !ipAddresses.empty() ? ipAddresses.front()
                                : std::string("server");
}

// A server certificate for the given names, signed by `ca`.
std::optional<ServerCertificate> IssueWith(X509* ca, EVP_PKEY* caKey,
                                           const std::vector<std::string>& dnsNames,
                                           const std::vector<std::string>& ipAddresses,
                                           std::string* error, CertificateValidity validity) {
  KeyPtr serverKey = MakeKey();
  if (!serverKey) return std::nullopt;
  X509Ptr server = NewCertificate(serverKey.get(), CommonNameFor(dnsNames, ipAddresses), validity);
  // The chain stops at the first failure. "keyid:always" fails if the CA has no subject key
  // identifier to copy. X509_sign returns the signature's length, so 0 is its failure.
  if (!server || X509_set_issuer_name(server.get(), X509_get_subject_name(ca)) != 1 ||
      !AddExtension(server.get(), ca, NID_basic_constraints, "critical,CA:FALSE") ||
      !AddExtension(server.get(), ca, NID_key_usage, "critical,digitalSignature") ||
      !AddExtension(server.get(), ca, NID_ext_key_usage, "serverAuth") ||
      !AddExtension(server.get(), ca, NID_subject_key_identifier, "hash") ||
      !AddExtension(server.get(), ca, NID_authority_key_identifier, "keyid:always") ||
      !AddSubjectAltNames(server.get(), dnsNames, ipAddresses, error) ||
      X509_sign(server.get(), caKey, EVP_sha256()) == 0) {
    return std::nullopt;
  }
  ServerCertificate made{ToPem(server.get()), ToPem(serverKey.get())};
  if (made.certificatePem.empty() || made.keyPem.empty()) return std::nullopt;
  return made;
}

}  // namespace

std::optional<TlsIdentity> MakeTlsIdentity(const std::string& caName,
                                           const std::vector<std::string>& dnsNames,
                                           const std::vector<std::string>& ipAddresses,
                                           std::string* error) {
  ERR_clear_error();
  const auto fail = [&](const char* what) -> std::optional<TlsIdentity> {
    const std::string text = Failure(what);
    // A more exact message, such as "not an IP address: localhost", is already in `error` and is
    // kept. Failure still runs first, so the queue is emptied either way.
    if (error && error->empty()) *error = text;
    return std::nullopt;
  };
  // Text left from an earlier call would otherwise pass for that more exact message.
  if (error) error->clear();

  KeyPtr caKey = MakeKey();
  if (!caKey) return fail("cannot make the CA key");
  X509Ptr ca = NewCertificate(caKey.get(), caName, {-3600, 3650L * 24 * 3600});
  // The CA is its own issuer. With pathlen:0 it may sign server certificates but no further CA,
  // and its key identifier is the one IssueWith copies.
  if (!ca || X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get())) != 1 ||
      !AddExtension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE,pathlen:0") ||
      !AddExtension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign") ||
      !AddExtension(ca.get(), ca.get(), NID_subject_key_identifier, "hash") ||
      X509_sign(ca.get(), caKey.get(), EVP_sha256()) == 0) {
    return fail("cannot make the CA certificate");
  }

  auto server = IssueWith(ca.get(), caKey.get(), dnsNames, ipAddresses, error, {});
  if (!server) return fail("cannot make the server certificate");

  TlsIdentity identity;
  identity.caCertificatePem = ToPem(ca.get());
  identity.caKeyPem = ToPem(caKey.get());
  identity.serverCertificatePem = std::move(server->certificatePem);
  identity.serverKeyPem = std::move(server->keyPem);
  // IssueWith has already checked the server's two texts, so only the CA's are left.
  if (identity.caCertificatePem.empty() || identity.caKeyPem.empty()) {
    return fail("cannot write the certificates as PEM");
  }
  return identity;
}

std::optional<ServerCertificate> IssueServerCertificate(const std::string& caCertificatePem,
                                                        const std::string& caKeyPem,
                                                        const std::vector<std::string>& dnsNames,
                                                        const std::vector<std::string>& ipAddresses,
                                                        std::string* error,
                                                        CertificateValidity validity) {
  ERR_clear_error();
  if (error) error->clear();
  const auto fail = [&](const char* what) -> std::optional<ServerCertificate> {
    const std::string text = Failure(what);
    if (error && error->empty()) *error = text;
    return std::nullopt;
  };
  // The BIOs read the caller's strings in place, without copying them.
  BioPtr certBio(
      BIO_new_mem_buf(caCertificatePem.data(), static_cast<int>(caCertificatePem.size())));
  BioPtr keyBio(BIO_new_mem_buf(caKeyPem.data(), static_cast<int>(caKeyPem.size())));
  if (!certBio || !keyBio) return fail("cannot read the CA");
  X509Ptr ca(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr));
  if (!ca) return fail("cannot read the CA certificate");
  KeyPtr caKey(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
  if (!caKey) return fail("cannot read the CA key");
  // A mismatched pair would still sign, but no client could verify the result against this CA
  // certificate.
  if (X509_check_private_key(ca.get(), caKey.get()) != 1) {
    return fail("the CA key does not belong to the CA certificate");
  }
  auto server = IssueWith(ca.get(), caKey.get(), dnsNames, ipAddresses, error, validity);
  if (!server) return fail("cannot make the server certificate");
  return server;
}

std::optional<ServerCertificate> MakeSelfSignedCertificate(
    const std::vector<std::string>& dnsNames, const std::vector<std::string>& ipAddresses,
    std::string* error) {
  ERR_clear_error();
  if (error) error->clear();
  const auto fail = [&](const char* what) -> std::optional<ServerCertificate> {
    const std::string text = Failure(what);
    if (error && error->empty()) *error = text;
    return std::nullopt;
  };
  KeyPtr key = MakeKey();
  if (!key) return fail("cannot make the key");
  // One key serves as subject and signer, so the certificate is passed as its own issuer below.
  X509Ptr cert = NewCertificate(key.get(), CommonNameFor(dnsNames, ipAddresses), {});
  // Its own issuer and signer, with no CA flag: what a server set up in a hurry presents.
  if (!cert || X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get())) != 1 ||
      !AddExtension(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:FALSE") ||
      !AddExtension(cert.get(), cert.get(), NID_ext_key_usage, "serverAuth") ||
      !AddExtension(cert.get(), cert.get(), NID_subject_key_identifier, "hash") ||
      !AddSubjectAltNames(cert.get(), dnsNames, ipAddresses, error) ||
      X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) {
    return fail("cannot make the self-signed certificate");
  }
  ServerCertificate made{ToPem(cert.get()), ToPem(key.get())};
  if (made.certificatePem.empty() || made.keyPem.empty()) return fail("cannot write it as PEM");
  return made;
}

}  // namespace paydemo
