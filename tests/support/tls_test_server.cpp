/*
 * Runs a scripted HTTPS server inside the test process, with certificates made for the occasion.
 * Start and StartWithoutAltNames make an identity and pass it to Serve, which writes the CA to a
 * temporary file, binds a loopback port and listens on a thread of its own. The requests then
 * reach Impl::Handle on the library's threads, which records each one, copies the script that
 * applies and answers from that copy. The test's thread and the handlers share the scripts, the
 * records and the stop flag under one mutex. The destructor raises that flag before it stops the
 * server, so stalled handlers return early.
 */
#include "tests/support/tls_test_server.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <thread>

#include "core/certificates.h"

namespace paydemo::testing {

namespace {

// The freeing function is part of the type: the empty integral_constant converts to the function
// pointer when unique_ptr calls its deleter, so no pointer has to be passed or stored.
template <typename T, auto Free>
using Owned = std::unique_ptr<T, std::integral_constant<decltype(Free), Free>>;

// The BIO reads straight from `pem` without copying it, so the string must outlive the BIO and
// stay unchanged.
Owned<BIO, BIO_free> MemoryBio(const std::string& pem) {
  return Owned<BIO, BIO_free>(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
}

}  // namespace

// A server certificate for `commonName` with no subjectAltName, signed by the identity's CA.
static bool ReissueWithoutAltNames(TlsIdentity& identity, const std::string& commonName) {
  // The CA and the server's key stay as they are and only the certificate is replaced, so it still
  // matches serverKeyPem and still chains to caCertificatePem.
  auto caBio = MemoryBio(identity.caCertificatePem);
  auto caKeyBio = MemoryBio(identity.caKeyPem);
  auto keyBio = MemoryBio(identity.serverKeyPem);
  Owned<X509, X509_free> ca(PEM_read_bio_X509(caBio.get(), nullptr, nullptr, nullptr));
  Owned<EVP_PKEY, EVP_PKEY_free> caKey(
      PEM_read_bio_PrivateKey(caKeyBio.get(), nullptr, nullptr, nullptr));
  Owned<EVP_PKEY, EVP_PKEY_free> key(
      PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
  Owned<X509, X509_free> cert(X509_new());
  // The null checks come first, since the later calls use these objects. Version numbers count
  // from zero: 2 means X.509 v3, which the extensions below require. The validity starts an hour
  // back, which tolerates a small clock difference, and the issuer must equal the CA's subject for
  // a client to build the chain.
  if (!ca || !caKey || !key || !cert || X509_set_version(cert.get(), 2) != 1 ||
      ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 2) != 1 ||
      !X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) ||
      !X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600) ||
      X509_set_issuer_name(cert.get(), X509_get_subject_name(ca.get())) != 1 ||
      X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1,
                                 0) != 1 ||
      X509_set_pubkey(cert.get(), key.get()) != 1) {
    return false;
  }
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, ca.get(), cert.get(), nullptr, nullptr, 0);
  for (const auto& [nid, value] : {std::pair{NID_basic_constraints, "critical,CA:FALSE"},
                                   std::pair{NID_ext_key_usage, "serverAuth"}}) {
    // X509_add_ext stores a copy, so `ext` still frees its own; -1 appends at the end.
    Owned<X509_EXTENSION, X509_EXTENSION_free> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
    if (!ext || X509_add_ext(cert.get(), ext.get(), -1) != 1) return false;
  }
  // Signing comes after every field and extension is set, because the signature covers them all.
  // It returns the signature's size, and 0 on failure.
  if (X509_sign(cert.get(), caKey.get(), EVP_sha256()) == 0) return false;
  Owned<BIO, BIO_free> out(BIO_new(BIO_s_mem()));
  if (!out || PEM_write_bio_X509(out.get(), cert.get()) != 1) return false;
  char* data = nullptr;
  // `data` points into the BIO's own buffer, so the bytes are copied out before `out` frees it.
  // The identity changes only here, after every step that can fail.
  const long size = BIO_get_mem_data(out.get(), &data);
  identity.serverCertificatePem.assign(data, static_cast<std::size_t>(size));
  return true;
}

std::optional<TlsIdentity> MakeIdentityWithoutAltNames(const std::string& commonName,
                                                       std::string* error) {
  // The address given here lands in the first certificate only, which the reissue then replaces.
  auto identity = MakeTlsIdentity("paydemo test CA", {}, {"127.0.0.1"}, error);
  if (!identity || !ReissueWithoutAltNames(*identity, commonName)) return std::nullopt;
  return identity;
}

// Stays at one heap address for the server's whole life, since the handlers and the listening
// thread hold plain pointers to it.
struct TlsTestServer::Impl {
  TlsIdentity identity;
  std::string caFile;
  std::unique_ptr<httplib::SSLServer> server;
  std::thread thread;
  int port = 0;

  // Guards `stopping`, both kinds of script and `requests`. The members above are set up in Serve
  // before the listening thread starts.
  mutable std::mutex mutex;
  std::condition_variable wake;
  bool stopping = false;
  ScriptedReply reply;
  std::map<std::string, ScriptedReply> replyByPath;
  std::vector<ReceivedRequest> requests;

  ~Impl() {
    // Also runs when Serve gives up halfway, so a failed start leaves no CA file behind.
    if (!caFile.empty()) std::remove(caFile.c_str());
  }

  // Waits up to `duration`; false when the server is being stopped.
  bool Stall(std::chrono::milliseconds duration) {
    // wait_for returns the predicate's value, so a stop cuts the wait short, or skips it if the
    // flag is already up. The mutex is released during the wait, and other requests go on.
    std::unique_lock lock(mutex);
    return !wake.wait_for(lock, duration, [this] { return stopping; });
  }

  void Handle(const httplib::Request& req, httplib::Response& res) {
    ScriptedReply script;
    {
      // Recording comes before any stall, so Requests() shows a request whose answer is still held
      // back. The lock ends with this block: Stall takes the same mutex.
      std::lock_guard lock(mutex);
      ReceivedRequest r;
      r.method = req.method;
      r.path = req.path;
      r.body = req.body;
      if (req.ssl) {
        // OpenSSL's getters take a mutable SSL, though they change nothing.
        SSL* ssl = const_cast<SSL*>(req.ssl);
        const char* group = SSL_group_to_name(ssl, SSL_get_negotiated_group(ssl));
        r.tlsGroup = group ? group : "";
      }
      for (const auto& [name, value] : req.headers) r.headers.emplace(name, value);
      requests.push_back(std::move(r));
      // A script for the exact path wins over the general one. The copy keeps this answer
      // unchanged if the test sets another script meanwhile.
      const auto own = replyByPath.find(req.path);
      script = own != replyByPath.end() ? own->second : reply;
    }
    if (script.stallBeforeReply.count() > 0 && !Stall(script.stallBeforeReply)) return;
    res.status = script.status;
    for (const auto& [name, value] : script.headers) res.set_header(name, value);
    // From here the first mode that is set wins: trickle, stream, cut, then stall in mid-body. The
    // providers run after Handle has returned, so they capture the script by value.
    if (script.trickleEvery.count() > 0) {
      res.set_content_provider(
          script.body.size(), script.contentType,
          [this, script](std::size_t offset, std::size_t, httplib::DataSink& sink) {
            // The first byte goes out at once and each later one waits: 3 bytes at 100 ms apart
            // take about 200 ms.
            if (offset > 0 && !Stall(script.trickleEvery)) return false;
            return sink.write(script.body.data() + offset, 1);
          });
      return;
    }
    if (script.streamBytes > 0) {
      res.set_chunked_content_provider(
          script.contentType,
          [this, script, sent = std::uint64_t{0}](std::size_t, httplib::DataSink& sink) mutable {
            {
              std::lock_guard lock(mutex);
              if (stopping) return false;
            }
            // `sent` counts filler only, so it is 0 just on the first call, which sends the body
            // ahead of the first filler. With streamBytes = 100000 the calls send 65536 and 34464
            // bytes, and a third ends the stream.
            if (sent == 0 && !sink.write(script.body.data(), script.body.size())) return false;
            static const std::string filler(64 * 1024, 'x');
            const std::uint64_t left = script.streamBytes - sent;
            if (left == 0) {
              sink.done();
              return true;
            }
            const std::size_t n =
                static_cast<std::size_t>(std::min<std::uint64_t>(left, filler.size()));
            sent += n;
            return sink.write(filler.data(), n);
          });
      return;
    }
    if (script.cutMidBody) {
      res.set_content_provider(script.body.size(), script.contentType,
                               [script](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 // The second call comes with a nonzero offset and returns false,
                                 // which breaks the connection short of the announced length: a
                                 // 10-byte body stops after 5.
                                 return offset == 0 &&
                                        sink.write(script.body.data(), script.body.size() / 2);
                               });
      return;
    }
    if (script.stallMidBody.count() == 0) {
      res.set_content(script.body, script.contentType);
      return;
    }
    const std::size_t half = script.body.size() / 2;
    res.set_content_provider(
        script.body.size(), script.contentType,
        [this, script, half](std::size_t offset, std::size_t, httplib::DataSink& sink) {
          // An 11-byte body goes out as 5 bytes, the stall, then 6. A one-byte body has an empty
          // first half, so its stall comes before the byte.
          if (offset == 0 && half > 0) return sink.write(script.body.data(), half);
          if (!Stall(script.stallMidBody)) return false;
          return sink.write(script.body.data() + offset, script.body.size() - offset);
        });
  }
};

std::unique_ptr<TlsTestServer> TlsTestServer::Start(const std::vector<std::string>& dnsNames,
                                                    const std::vector<std::string>& ipAddresses,
                                                    std::string* error) {
  std::string why;
  auto identity = MakeTlsIdentity("paydemo test CA", dnsNames, ipAddresses, &why);
  if (!identity) {
    if (error) *error = "cannot make the test certificates: " + why;
    return nullptr;
  }
  return Serve(std::move(*identity), error);
}

std::unique_ptr<TlsTestServer> TlsTestServer::StartWithoutAltNames(const std::string& commonName,
                                                                   std::string* error) {
  std::string why;
  auto identity = MakeIdentityWithoutAltNames(commonName, &why);
  if (!identity) {
    if (error) *error = "cannot make the test certificates: " + why;
    return nullptr;
  }
  return Serve(std::move(*identity), error);
}

std::unique_ptr<TlsTestServer> TlsTestServer::Serve(TlsIdentity identity, std::string* error) {
  // Returning through this destroys `impl`, and with it the CA file if one was made.
  const auto fail = [&](const std::string& what) -> std::unique_ptr<TlsTestServer> {
    if (error) *error = what;
    return nullptr;
  };
  auto impl = std::make_unique<Impl>();
  impl->identity = std::move(identity);

  char pattern[] = "/tmp/paydemo-test-ca-XXXXXX";
  // mkstemp creates the file and writes the chosen name over the X's in `pattern`; only the name
  // is needed, so the descriptor is closed.
  const int fd = mkstemp(pattern);
  if (fd < 0) return fail("cannot create the CA file");
  close(fd);
  impl->caFile = pattern;
  // The temporary stream closes at the end of this statement, so the PEM is on disk before anyone
  // can ask for caFile().
  std::ofstream(impl->caFile, std::ios::binary) << impl->identity.caCertificatePem;

  auto certBio = MemoryBio(impl->identity.serverCertificatePem);
  auto keyBio = MemoryBio(impl->identity.serverKeyPem);
  Owned<X509, X509_free> cert(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr));
  Owned<EVP_PKEY, EVP_PKEY_free> key(
      PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
  if (!cert || !key) return fail("cannot read back the test certificate");
  impl->server = std::make_unique<httplib::SSLServer>(cert.get(), key.get());
  if (!impl->server->is_valid()) return fail("cpp-httplib refused the test certificate");

  // Moving the unique_ptr into the TlsTestServer below does not move the Impl, so this pointer
  // stays good.
  Impl* raw = impl.get();
  const auto handler = [raw](const httplib::Request& req, httplib::Response& res) {
    raw->Handle(req, res);
  };
  impl->server->Post(".*", handler);
  impl->server->Get(".*", handler);
  impl->server->set_read_timeout(std::chrono::seconds(5));
  impl->server->set_write_timeout(std::chrono::seconds(5));
  // The reply's header and body go out in separate writes; with Nagle on, the body waits for
  // the client's delayed acknowledgement (about 40 ms) and every exchange measures that wait.
  impl->server->set_tcp_nodelay(true);
  // Binding here rather than on the thread makes the port known, and a failure reportable, before
  // the thread exists.
  impl->port = impl->server->bind_to_any_port("127.0.0.1");
  if (impl->port <= 0) return fail("cannot bind 127.0.0.1");
  // listen_after_bind blocks until stop() is called, hence the thread.
  impl->thread = std::thread([raw] { raw->server->listen_after_bind(); });
  // Bounded: listen_after_bind either starts at once or fails.
  for (int i = 0; i < 2000 && !impl->server->is_running(); ++i) {
    // 2000 rounds of at least 1 ms allow two seconds or more.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!impl->server->is_running()) {
    impl->server->stop();
    // Destroying a std::thread that is still joinable terminates the process, so it is joined
    // before `impl` goes.
    impl->thread.join();
    return fail("the test server did not start");
  }
  return std::unique_ptr<TlsTestServer>(new TlsTestServer(std::move(impl)));
}

TlsTestServer::TlsTestServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

TlsTestServer::~TlsTestServer() {
  {
    // Setting the flag under the mutex keeps a Stall from missing the wake-up between its check
    // and its sleep. The thread is joined last, while the Impl it uses still exists.
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->wake.notify_all();
  impl_->server->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

int TlsTestServer::port() const { return impl_->port; }
std::string TlsTestServer::baseUrl() const {
  return "https://127.0.0.1:" + std::to_string(impl_->port);
}
const std::string& TlsTestServer::caFile() const { return impl_->caFile; }
const std::string& TlsTestServer::caPem() const { return impl_->identity.caCertificatePem; }

void TlsTestServer::SetReply(ScriptedReply reply) {
  std::lock_guard lock(impl_->mutex);
  impl_->reply = std::move(reply);
}

bool TlsTestServer::PreferGroups(const char* groups) {
  SSL_CTX* context = impl_->server->ssl_context();
  // Without this option OpenSSL follows the client's order of groups. A connection takes its
  // settings from the context when it is created, so those already open keep theirs.
  SSL_CTX_set_options(context, SSL_OP_CIPHER_SERVER_PREFERENCE);
  return SSL_CTX_set1_groups_list(context, groups) == 1;
}

void TlsTestServer::SetReplyFor(const std::string& path, ScriptedReply reply) {
  std::lock_guard lock(impl_->mutex);
  impl_->replyByPath[path] = std::move(reply);
}

std::vector<ReceivedRequest> TlsTestServer::Requests() const {
  std::lock_guard lock(impl_->mutex);
  // Returns a copy, which handlers cannot change while the test reads it.
  return impl_->requests;
}

int UnusedLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  // The port in `address` is 0, so the system picks a free one and getsockname reads it back. If a
  // step fails, the result stays 0.
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  close(fd);
  return port;
}

}  // namespace paydemo::testing
