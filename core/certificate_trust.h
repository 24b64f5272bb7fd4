#pragma once
// Whether a server's certificate chain leads to one given CA, for a browser that verifies
// certificates on its own and must trust a private CA (the sandbox's) beside its own store.

#include <openssl/x509_vfy.h>

#include <string>
#include <vector>

namespace paydemo {

// `derChain`: the server's certificate first, then any intermediates, each DER-encoded.
// `caPem`: the trusted CA certificate(s) in PEM. `host`: the name or IP address that was
// asked for. True only when the chain verifies up to one of those CAs (dates and key usage
// for a TLS server included) and the server certificate is for `host`; `why` then stays
// untouched, otherwise it says what failed.
bool ChainsToCa(const std::vector<std::string>& derChain, const std::string& caPem,
                const std::string& host, std::string* why = nullptr);

// Makes `param` accept a certificate for `host` (a name, or an IP address in its usual text)
// through its subjectAltName entries only: an IP address must match an IP entry, a name a DNS
// entry, and the subject's common name is never read, as browsers do. False when `host` is
// neither.
bool ExpectPeerName(X509_VERIFY_PARAM* param, const std::string& host);

}  // namespace paydemo
