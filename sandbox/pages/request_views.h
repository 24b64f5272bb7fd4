#pragma once
// The request log as the dashboard's Requests view, as JSON and as a HAR 1.2 document. Each
// shows one page of the log, so that no answer grows with it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "sandbox/store/request_log.h"

namespace paydemo::sandbox {

// Entries on one page of each view.
inline constexpr std::size_t kRequestsPageSize = 100;

// `page` counts from 1, newest first; `pages` is at least 1.
struct RequestsPaging {
  std::size_t page = 1;
  std::size_t pages = 1;
  std::size_t total = 0;
};

// Newest first; each entry opens (<details>) to its request and reply. `replaying`: the
// recording a replaying sandbox answers from, which the page names at the top.
std::string RequestsPage(const RequestLog::Page& log, const RequestsPaging& paging,
                         std::string_view replaying = {});

// {"requests": [...], "page", "pages", "total"}, newest first; with "replaying" when replaying.
std::string RequestsJson(const RequestLog::Page& log, const RequestsPaging& paging,
                         std::string_view replaying = {});

// The page's entries in the order they were answered (as HAR viewers expect), with URLs under
// `baseUrl`.
std::string RequestsHar(const RequestLog::Page& log, std::string_view baseUrl);

}  // namespace paydemo::sandbox
