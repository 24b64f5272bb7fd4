#pragma once
// The pages of HTTP errors, and the headers that every answer carries.

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "sandbox/store/records.h"

namespace paydemo::sandbox {

inline constexpr const char* kHtmlType = "text/html; charset=utf-8";

struct HttpAnswer {
  int status = 200;
  std::string contentType;
  std::string body;
  std::multimap<std::string, std::string> headers;
  // Why a replaying sandbox did not find the request in its recording, for the request log.
  // Never sent.
  std::string difference = {};
  // A recording sandbox's call to the service that this answer came from, for the request log.
  std::optional<UpstreamLeg> upstream = {};
};

// A short page for `status` (400, 404, 405, 408, 413, 431, 503, ...) that, like every page,
// says what the sandbox is.
HttpAnswer StatusAnswer(int status);

// Pages are built from what clients sent: these keep a browser from loading or running anything
// from them, from guessing another type, and from keeping them. Every answer carries them; the
// HTTP layer writes them from the table, without a copy per answer.
struct StandardHeader {
  std::string_view name, value;
};
std::span<const StandardHeader> StandardHeaders();
void AddStandardHeaders(HttpAnswer& answer);

}  // namespace paydemo::sandbox
