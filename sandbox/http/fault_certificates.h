#pragma once
// The certificates that the connection faults present instead of the sandbox's own: one a
// client must refuse for each way a certificate can be wrong. Made at the first start in a
// folder of the state folder and kept; one that no longer shows its fault (the CA was replaced,
// tomorrow has come) is made again.

#include <string>
#include <vector>

#include "sandbox/service/scenarios.h"

namespace paydemo::sandbox {

struct FaultCertificateFile {
  Fault fault;
  std::string certFile, keyFile;  // "" when it could not be made; `error` says why
  std::string error;
};

// Where they go and what the real certificate is made of: the sandbox's CA, which signs the
// expired, not-yet-valid and wrong-name certificates, and the names the real certificate is for.
struct FaultCertificateSource {
  std::string folder;  // made (0700) when missing
  std::string caFile, caKeyFile;
  std::vector<std::string> dnsNames, ipAddresses;
};

// One entry for each certificate fault (IsCertificateFault), in the order of kAllFaults.
std::vector<FaultCertificateFile> PrepareFaultCertificates(const FaultCertificateSource& source);

// The name a tls_wrong_name certificate is for: one that no address of this machine can have.
inline constexpr const char* kWrongCertificateName = "wrong.invalid";

}  // namespace paydemo::sandbox
