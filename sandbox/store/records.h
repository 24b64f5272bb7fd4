#pragma once
// What the store keeps and hands out: sessions, their attempts, the outbox, the request log's
// entries and the integration report's findings. Apart from the units that keep them, so that the
// state database writes them without knowing the session store or the log.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sandbox/exchange/exchange.h"

namespace paydemo::sandbox {

enum class SessionState {
  kOpen,       // waiting for the payer
  kDeclined,   // the last attempt was declined; the payer may try again
  kApproved,   // paid
  kFailed,     // declined on the last attempt allowed
  kCancelled,  // cancelled by the merchant
};

// What the merchant sent with createsession, already decoded and checked.
struct NewSession {
  std::int64_t amountCents = 0;
  std::string formname, transtype, first_name, last_name, address, city, state, zip, phone, email,
      client_transref, MyCustomField;
};

// One payment attempt as the card processor of a real service would report it.
struct Attempt {
  bool approved = false;
  std::string gateid, authcode, declinestr, cardtype, cardname, last4, expmonth, expyear;
};

// One session: what the store keeps and writes of it, and the copy of it (taken under the
// store's lock) that replies and pages are made from.
struct SessionView {
  std::uint64_t seq = 0;  // creation order, never handed out twice
  std::string id;
  SessionState state = SessionState::kOpen;
  NewSession order;
  std::string invoiceno;
  int attempts = 0;
  std::optional<Attempt> lastAttempt;
  std::int64_t createdMs = 0;  // on the store's clock (test offset included), ms since the epoch
  std::vector<std::int64_t> checksMs;  // when checksession requests arrived, oldest first
};

struct OutboxEntry {
  std::int64_t timeMs = 0;
  std::string channel;  // "SMS" or "E-mail"
  std::string address;
  std::string message;
  std::string link;  // the session page
  std::string sessionId;
};

// A card that passed the form's checks.
struct PayerCard {
  std::string digits;  // the number without blanks or hyphens
  int expMonth = 0;    // 1..12
  int expYear = 0;     // four digits
  std::string name;
  std::string brand;  // "VISA", "MASTERCARD", "AMEX", "DISCOVER" or "CARD"
};

// Longest request or reply body an entry keeps, in bytes; the rest is cut and the entry says so.
inline constexpr std::size_t kMaxLoggedBody = 16 * 1024;

// One answered request, secrets already masked.
struct LoggedRequest {
  std::uint64_t seq = 0;    // 1, 2, ... in the order the answers were handed to TLS
  std::int64_t timeMs = 0;  // when the request had arrived whole, ms since the epoch
  std::string peer;         // the client's address
  std::string method;
  std::string target;     // path and query as sent, masked
  std::string operation;  // "CreateSession", "PayerCardForm", ...; "" for what no route serves
  int status = 0;
  double durationMs = 0;        // from the whole request to the answer handed to TLS
  std::string requestType;      // the request's Content-Type, "" without a body
  std::string requestBody;      // masked and cut to kMaxLoggedBody
  std::size_t requestSize = 0;  // of the body as it came
  // The body's fields decoded, as the views show them; made from the masked body when an entry
  // is read, so that neither memory nor the database holds each entry twice.
  std::vector<std::pair<std::string, std::string>> form;
  std::string replyType;
  std::string replyBody;  // masked and cut to kMaxLoggedBody
  std::size_t replySize = 0;
  // The failure scenario that hit the request ("http_500", "tls_expired", ...); "" for none.
  std::string fault;
  // What a replaying sandbox found different from its recording; "" otherwise. A replaying
  // sandbox keeps no database, so this lives in memory only.
  std::string difference;
  // A recording sandbox's call to the service for this request; in memory only, like
  // `difference`, since a recording sandbox keeps no database either.
  std::optional<UpstreamLeg> upstream;
};

// The integration report's findings (FindingLog, findings.h).
// error: money or a payment's outcome is at risk; warning: load, latency or a fragile habit.
enum class Severity { kWarning = 1, kError = 2 };

// "warning", "error"; and back (nullopt for any other text).
inline const char* SeverityName(Severity severity) {
  return severity == Severity::kError ? "error" : "warning";
}
inline std::optional<Severity> SeverityNamed(std::string_view name) {
  if (name == "warning") return Severity::kWarning;
  if (name == "error") return Severity::kError;
  return std::nullopt;
}

// One request that shows a finding: its number and time in the request log, and a few words of
// what it was ("CheckSession, wait=0, answered TIMEOUT").
struct Evidence {
  std::uint64_t request = 0;  // LoggedRequest::seq
  std::int64_t timeMs = 0;    // when it arrived, ms since the epoch
  std::string what;
};

struct Finding {
  std::uint64_t seq = 0;    // 1, 2, ... in the order found; given by FindingLog::Add
  std::int64_t timeMs = 0;  // when found, ms since the epoch; given by FindingLog::Add
  std::string check;        // the rule's id: "abandoned-session", ...
  Severity severity = Severity::kWarning;
  std::string sessionId;  // "" when it concerns no one session
  std::string message;    // what happened and what the client should do instead
  std::vector<Evidence> evidence;
};

}  // namespace paydemo::sandbox
