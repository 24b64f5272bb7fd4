#pragma once
// Which entries of the request log a view shows.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "sandbox/store/request_log.h"

namespace paydemo::sandbox {

// Which entries a view of the log shows; an empty field lets every entry through. A script
// asks for what one client did ("the checks of this session since I started") rather than
// reading the whole log and sorting it out itself.
struct RequestFilter {
  std::string operation;  // "checksession", "PayerCardForm", ...: the entry's operation, any case
  std::string session;    // a session ID the request names, or a CreateSession reply made
  std::int64_t sinceMs = 0;  // entries whose request arrived at or after this, ms since the epoch
  std::uint64_t seq = 0;     // the one entry of this number
  // The session ID a request's path names ("/control/sessions/ID/pay"), "" for none: the routes
  // know the addresses, the log does not. Needed only with `session`.
  std::function<std::string_view(std::string_view path)> sessionInPath;

  bool Any() const { return !operation.empty() || !session.empty() || sinceMs > 0 || seq > 0; }
  bool Matches(const LoggedRequest& entry) const;
};

}  // namespace paydemo::sandbox
