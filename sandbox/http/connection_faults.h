#pragma once
// What the TLS and accept path do for a connection fault: the certificate a certificate fault
// presents in place of the sandbox's own, the old protocols of tls_old_protocol, and a reset.
// Everything else about such a connection (its context, its limits) is the server's as usual,
// so a connection with no fault never comes here.

#include <openssl/ssl.h>

#include <boost/asio/ip/tcp.hpp>
#include <string>
#include <vector>

#include "core/c_handle.h"
#include "sandbox/http/fault_certificates.h"
#include "sandbox/service/scenarios.h"

namespace paydemo::sandbox {

class ConnectionFaultKit {
 public:
  // Loads each certificate and key that was made; `problems` gets, for each that could not be
  // used, the fault and why. Faults without a certificate stay as they were.
  void Load(const std::vector<FaultCertificateFile>& files,
            std::vector<std::pair<Fault, std::string>>* problems);

  // Whether a connection with `fault` can be set up here.
  bool Has(Fault fault) const;

  // Sets up a new connection's TLS for `fault` before its handshake; false when that fails.
  // Faults that need no TLS of their own (a reset, a stall, a cut) leave it as it is.
  bool Apply(SSL* ssl, Fault fault) const;

 private:
  struct Identity {
    Fault fault;
    Owned<X509, X509_free> cert;
    Owned<EVP_PKEY, EVP_PKEY_free> key;
  };
  std::vector<Identity> identities_;
};

// Ends a connection with a TCP reset rather than a close: no data, no FIN.
void ResetConnection(boost::asio::ip::tcp::socket& socket);

}  // namespace paydemo::sandbox
