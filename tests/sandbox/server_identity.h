#pragma once
// A fresh folder holding a server certificate and key for localhost and 127.0.0.1, as the
// sandbox's server loads them, for the tests that run the HTTP layer in-process.

#include <cstdlib>
#include <fstream>
#include <string>

#include "core/certificates.h"

namespace paydemo::sandbox {

// The folder, or "" with `error` filled. The caller removes it.
inline std::string MakeServerIdentityDir(std::string* error) {
  std::string dir = "/tmp/paydemo-server-identity-XXXXXX";
  if (!::mkdtemp(dir.data())) {
    *error = "no temporary folder";
    return "";
  }
  const auto identity = MakeTlsIdentity("test CA", {"localhost"}, {"127.0.0.1"}, error);
  if (!identity) return "";
  std::ofstream(dir + "/server.pem") << identity->serverCertificatePem;
  std::ofstream(dir + "/server.key") << identity->serverKeyPem;
  return dir;
}

}  // namespace paydemo::sandbox
