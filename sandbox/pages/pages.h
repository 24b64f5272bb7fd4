#pragma once
// The sandbox's HTML pages. Every one names itself a development tool that moves no money.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sandbox/pages/payer_card_form.h"
#include "sandbox/store/records.h"

namespace paydemo::sandbox {

class MarkupWriter;

// `page` counts from 1, newest first; `pages` is at least 1.
struct DashboardPaging {
  std::size_t page = 1;
  std::size_t pages = 1;
  std::size_t totalSessions = 0;
};

// What every page starts with (head, style, the development-tool banner) and ends with, for the
// pages made elsewhere.
void BeginPage(MarkupWriter& w, std::string_view title, int refreshSeconds = 0);
std::string EndPage(MarkupWriter& w);

// Cents as "1.00", "0.50", "1234.56".
std::string FormatAmount(std::int64_t cents);

// A positive amount with at most two decimals: "1", "1.5", "1.00", ".50". nullopt for anything
// else (signs, blanks, exponents, separators, zero, more than twelve whole digits).
std::optional<std::int64_t> ParseAmount(std::string_view text);

// Local time as "2026-12-23 16:07:11".
std::string FormatTime(std::int64_t msSinceEpoch);

struct PayerPageNotice {
  std::string text;
  bool isError = false;
  // What the payer sent with the refused attempt, shown again so that one wrong field does not
  // mean typing the whole card again. The security code is never sent back.
  PayerCardForm typed;
};

// The payer's page with its card form, for an open or declined session.
std::string PayerPage(const SessionView& session, std::int32_t merchantClientId,
                      const PayerPageNotice& notice);

// A page that only tells something: a result, or why the session cannot be paid.
std::string MessagePage(std::string_view title, std::string_view heading,
                        const std::vector<std::string>& paragraphs);

// One page of the sessions (`paging` says which) and the newest of the outbox.
std::string DashboardPage(const std::vector<SessionView>& sessions,
                          const std::vector<OutboxEntry>& outbox, std::string_view showSessionUrl,
                          const DashboardPaging& paging,
                          const std::function<void(MarkupWriter&)>& atTop = {});

// The warning every page of the sandbox carries when it listens beyond loopback; `alert`: one a
// screen reader says at once.
void BeyondLoopbackNotice(MarkupWriter& w, bool alert = true);

// A page of the sandbox's own, whose body `content` writes.
std::string OwnPage(std::string_view title, const std::function<void(MarkupWriter&)>& content);

}  // namespace paydemo::sandbox
