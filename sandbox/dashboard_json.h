#pragma once
// /dashboard.json: one page of the sessions and the newest of the outbox, as data.

#include <cstddef>
#include <string>
#include <vector>

#include "sandbox/session_store.h"

namespace paydemo::sandbox {

// `page` counts from 1, newest first; `pages` is at least 1.
struct DashboardPaging {
  std::size_t page = 1;
  std::size_t pages = 1;
  std::size_t totalSessions = 0;
};

std::string DashboardJson(const std::vector<SessionView>& sessions,
                          const std::vector<OutboxEntry>& outbox, const DashboardPaging& paging);

}  // namespace paydemo::sandbox
