// A name lookup that never answers, for the hosts under kNeverAnswersSuffix: getaddrinfo for
// them blocks for good, as it does (for minutes) behind a nameserver that drops every query.
// Every other name is looked up as usual. Linked into a test executable (whose getaddrinfo then
// wins over the C library's for libcurl too), or preloaded into a program with LD_PRELOAD.

#include "tests/support/hanging_resolver.h"

#include <dlfcn.h>
#include <netdb.h>

#include <chrono>
#include <string_view>
#include <thread>

extern "C" int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                           struct addrinfo** res) {
  if (node && std::string_view(node).ends_with(paydemo::testing::kNeverAnswersSuffix)) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  using Lookup = int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
  static const auto next = reinterpret_cast<Lookup>(dlsym(RTLD_NEXT, "getaddrinfo"));
  if (!next) return EAI_SYSTEM;
  return next(node, service, hints, res);
}
