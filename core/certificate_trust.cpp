/*
 * Decides whether a server's DER certificates chain to a CA in a PEM text and name the expected
 * host. ChainsToCa fills a store from the CA text alone, passes the certificates after the first
 * as untrusted intermediates, and has OpenSSL verify the first. ExpectPeerName writes the host
 * rule into the verification parameters, so it has to run before the verification.
 */
#include "core/certificate_trust.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "core/c_handle.h"
#include "core/openssl_handles.h"

namespace paydemo {

namespace {

// sk_X509_pop_free is a macro, so it has no address of its own to hand to Owned.
void FreeCertificates(STACK_OF(X509) * stack) { sk_X509_pop_free(stack, X509_free); }

// d2i_X509 advances the pointer it is given, so it gets a local one. Unreadable bytes give a null
// result.
X509Ptr FromDer(const std::string& der) {
  const auto* data = reinterpret_cast<const unsigned char*>(der.data());
  return X509Ptr(d2i_X509(nullptr, &data, static_cast<long>(der.size())));
}

bool Fail(std::string* why, std::string text) {
  if (why) *why = std::move(text);
  return false;
}

}  // namespace

bool ExpectPeerName(X509_VERIFY_PARAM* param, const std::string& host) {
  // A common name is free text that no CA is bound to read as a host; only subjectAltName
  // entries name what a certificate is for.
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
  // The host is tried as an IP address first; text that does not parse as one, such as a DNS name,
  // then goes to the host name check.
  const bool ok = X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1 ||
                  X509_VERIFY_PARAM_set1_host(param, host.data(), host.size()) == 1;
  ERR_clear_error();
  return ok;
}

bool ChainsToCa(const std::vector<std::string>& derChain, const std::string& caPem,
                const std::string& host, std::string* why) {
  if (derChain.empty()) return Fail(why, "no certificate");
  if (host.empty()) return Fail(why, "no host name");

  Owned<X509_STORE, X509_STORE_free> store(X509_STORE_new());
  Owned<BIO, BIO_free> bio(BIO_new_mem_buf(caPem.data(), static_cast<int>(caPem.size())));
  if (!store || !bio) return Fail(why, "out of memory");
  int anchors = 0;
  while (X509Ptr ca{PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)}) {
    if (X509_STORE_add_cert(store.get(), ca.get()) != 1) return Fail(why, "bad CA certificate");
    ++anchors;
  }
  // The loop ends through a failed read even after the last good certificate, which leaves an
  // error queued for this thread.
  ERR_clear_error();
  if (anchors == 0) return Fail(why, "no CA certificate in the CA file");

  X509Ptr leaf = FromDer(derChain.front());
  if (!leaf) return Fail(why, "unreadable server certificate");
  Owned<STACK_OF(X509), FreeCertificates> intermediates(sk_X509_new_null());
  for (size_t i = 1; i < derChain.size(); ++i) {
    X509Ptr cert = FromDer(derChain[i]);
    if (!cert) return Fail(why, "unreadable intermediate certificate");
    // The stack stores the pointer without taking a reference, so cert gives up ownership only
    // once the push has succeeded; released earlier, it would leak on a failed push.
    if (!sk_X509_push(intermediates.get(), cert.get())) return Fail(why, "out of memory");
    (void)cert.release();
  }

  Owned<X509_STORE_CTX, X509_STORE_CTX_free> ctx(X509_STORE_CTX_new());
  if (!ctx || X509_STORE_CTX_init(ctx.get(), store.get(), leaf.get(), intermediates.get()) != 1)
    return Fail(why, "out of memory");
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
  if (!ExpectPeerName(param, host)) return Fail(why, "bad host name");

  if (X509_verify_cert(ctx.get()) != 1) {
    return Fail(why, X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get())));
  }
  return true;
}

}  // namespace paydemo
