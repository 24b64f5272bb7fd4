// Peak memory of one exchange whose reply is a stream of a given size, measured from outside:
//   paydemo_reply_memory serve BYTES      starts a local TLS server that answers every POST with
//                                         "<reply><description>" and BYTES of filler, prints
//                                         "URL CAFILE" and serves until its input closes
//   paydemo_reply_memory fetch URL CAFILE one PostForm and one ReplyReader load of that reply
// bench/core/reply_memory.sh runs the pair under /usr/bin/time -v and prints the peak.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <type_traits>

#include "core/post_form.h"
#include "core/reply_reader.h"
#include "tests/support/tls_test_server.h"

namespace {

int Serve(std::uint64_t bytes) {
  std::string error;
  auto server = paydemo::testing::TlsTestServer::Start({"localhost"}, {"127.0.0.1"}, &error);
  if (!server) {
    std::cerr << error << "\n";
    return 1;
  }
  server->SetReply({.body = "<reply><description>", .streamBytes = bytes});
  std::cout << server->baseUrl() << "/soft/checksession.asp " << server->caFile() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}

int Fetch(const std::string& url, const std::string& caFile) {
  const auto result = paydemo::PostForm(url, "a=1", 600, paydemo::CurlTransportFactory({caFile}));
  paydemo::ReplyReader reader;
  const bool loaded = reader.Load(result);
  std::printf("reply %zu bytes, failed=%d, loaded=%d, %s\n", result.text.size(),
              static_cast<int>(result.failed), static_cast<int>(loaded),
              result.text.substr(0, 120).c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "serve" && argc == 3) return Serve(std::strtoull(argv[2], nullptr, 10));
  if (mode == "fetch" && argc == 4) return Fetch(argv[2], argv[3]);
  std::cerr << "usage: paydemo_reply_memory serve BYTES | fetch URL CAFILE\n";
  return 2;
}
