#pragma once
// A private certificate authority and a server certificate signed by it, made with OpenSSL.

#include <optional>
#include <string>
#include <vector>

namespace paydemo {

struct TlsIdentity {
  std::string caCertificatePem;
  std::string caKeyPem;
  std::string serverCertificatePem;
  std::string serverKeyPem;
};

// A fresh CA (named `caName`) and a server certificate for the given DNS names and IP
// addresses (both as subjectAltName entries). nullopt, with `error` filled, when OpenSSL fails.
std::optional<TlsIdentity> MakeTlsIdentity(const std::string& caName,
                                           const std::vector<std::string>& dnsNames,
                                           const std::vector<std::string>& ipAddresses,
                                           std::string* error = nullptr);

struct ServerCertificate {
  std::string certificatePem;
  std::string keyPem;
};

// When a certificate is valid, in seconds from the moment it is made: by default from an hour
// ago (clock skew) for 825 days, the most browsers and OpenSSL accept of a server certificate.
struct CertificateValidity {
  long fromSeconds = -3600;
  long untilSeconds = 825L * 24 * 3600;
};

// A new server certificate and key signed by an existing CA (its certificate and key as PEM),
// so that clients that trust that CA go on trusting the server. nullopt, with `error` filled,
// when the CA cannot be read or OpenSSL fails.
std::optional<ServerCertificate> IssueServerCertificate(const std::string& caCertificatePem,
                                                        const std::string& caKeyPem,
                                                        const std::vector<std::string>& dnsNames,
                                                        const std::vector<std::string>& ipAddresses,
                                                        std::string* error = nullptr,
                                                        CertificateValidity validity = {});

// A server certificate for the given names that is signed by its own key and by no CA.
std::optional<ServerCertificate> MakeSelfSignedCertificate(
    const std::vector<std::string>& dnsNames, const std::vector<std::string>& ipAddresses,
    std::string* error = nullptr);

}  // namespace paydemo
