#pragma once
// A real HTTPS server on 127.0.0.1 for one test: a throwaway CA made at start, a scripted reply,
// and a record of every request it received. Stops (and cuts any stall short) when it goes.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/certificates.h"

namespace paydemo::testing {

struct ScriptedReply {
  int status = 200;
  std::string body{};
  std::string contentType = "text/xml";
  // Wait this long before answering at all.
  std::chrono::milliseconds stallBeforeReply{0};
  // Send the status line, the headers and the first half of the body, then wait this long.
  std::chrono::milliseconds stallMidBody{0};
  // Send the status line, the headers and the first half of the body, then end the connection
  // (a service that breaks off its answer).
  bool cutMidBody = false;
  // Send the body one byte at a time, this long apart (a server that trickles).
  std::chrono::milliseconds trickleEvery{0};
  // After the body, stream this many more bytes of filler ('x'), with no length announced
  // (chunked), as a stream without end would. The filler is made on the fly, not held.
  std::uint64_t streamBytes = 0;
  // Further reply headers, as given.
  std::vector<std::pair<std::string, std::string>> headers{};
};

struct ReceivedRequest {
  std::string method;
  std::string path;
  std::multimap<std::string, std::string> headers;  // names as sent
  std::string body;
  std::string tlsGroup;  // the key exchange the handshake agreed on ("x25519", "secp256r1", ...)
};

class TlsTestServer {
 public:
  // Serves a certificate for `dnsNames` and `ipAddresses`, signed by a fresh CA whose PEM is
  // written to caFile(). nullptr with `error` filled when the server does not come up.
  static std::unique_ptr<TlsTestServer> Start(
      const std::vector<std::string>& dnsNames = {"localhost"},
      const std::vector<std::string>& ipAddresses = {"127.0.0.1"}, std::string* error = nullptr);
  // Serves a certificate that names its host only as the subject's common name (CN=`commonName`),
  // with no subjectAltName, as certificates made by older tools do.
  static std::unique_ptr<TlsTestServer> StartWithoutAltNames(const std::string& commonName,
                                                             std::string* error = nullptr);
  ~TlsTestServer();
  TlsTestServer(const TlsTestServer&) = delete;
  TlsTestServer& operator=(const TlsTestServer&) = delete;

  int port() const;
  std::string baseUrl() const;        // https://127.0.0.1:PORT
  const std::string& caFile() const;  // the CA's PEM, trusted by passing it as ca_file
  const std::string& caPem() const;

  void SetReply(ScriptedReply reply);  // answers every request from now on
  // Key exchange groups for connections from now on, in the server's order of preference (an
  // OpenSSL list such as "P-384:P-256"), chosen over the client's.
  bool PreferGroups(const char* groups);
  // Answers the requests for `path` (without its query) from now on, instead of SetReply's.
  void SetReplyFor(const std::string& path, ScriptedReply reply);
  std::vector<ReceivedRequest> Requests() const;

  struct Impl;

 private:
  explicit TlsTestServer(std::unique_ptr<Impl> impl);
  static std::unique_ptr<TlsTestServer> Serve(TlsIdentity identity, std::string* error);
  std::unique_ptr<Impl> impl_;
};

// A CA and a server certificate that names its host only as the subject's common name
// (CN=`commonName`), with no subjectAltName.
std::optional<TlsIdentity> MakeIdentityWithoutAltNames(const std::string& commonName,
                                                       std::string* error = nullptr);

// A loopback port on which nothing listens (bound once, then released).
int UnusedLoopbackPort();

}  // namespace paydemo::testing
