// A name lookup that never answers, for the hosts under kNeverAnswersSuffix: getaddrinfo for
// them blocks for good, as it does (for minutes) behind a nameserver that drops every query.
// Every other name is looked up as usual. Linked into a test executable (whose getaddrinfo then
// wins over the C library's for libcurl too), or preloaded into a program with LD_PRELOAD; a
// test that cannot see inside the program learns that a lookup hangs from the file named by
// PAYDEMO_HANGING_LOOKUP_MARKER, made when one starts.

#include "tests/support/hanging_resolver.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <unistd.h>

#include <cstdlib>

#include <chrono>
#include <string_view>
#include <thread>

extern "C" int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                           struct addrinfo** res) {
  if (node && std::string_view(node).ends_with(paydemo::testing::kNeverAnswersSuffix)) {
    if (const char* marker = std::getenv("PAYDEMO_HANGING_LOOKUP_MARKER"); marker && *marker) {
      const int fd = ::open(marker, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      if (fd >= 0) ::close(fd);
    }
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  using Lookup = int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
  static const auto next = reinterpret_cast<Lookup>(dlsym(RTLD_NEXT, "getaddrinfo"));
  if (!next) return EAI_SYSTEM;
  return next(node, service, hints, res);
}
