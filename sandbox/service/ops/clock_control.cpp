/*
 * Moves the test clock for two callers: ChangeClock takes a JSON body, ClockForm takes the text of
 * a page form. Both check their input against kMaxClockMinutes before they call the store, which
 * holds the clock and reports a failure as a non-empty string. A bad value is answered with 400
 * and a store failure with 500. The other functions turn a ClockState into JSON, readable text or
 * the page's view, and change nothing.
 */
#include "sandbox/service/ops/clock_control.h"

#include <array>
#include <ctime>
#include <nlohmann/json.hpp>
#include <optional>

#include "sandbox/service/scenarios.h"

namespace paydemo::sandbox {
namespace {

// Compact output. Bytes that aren't valid UTF-8 become U+FFFD, where the library's default handler
// would throw.
std::string Dump(const nlohmann::json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

JsonReply Error(int status, const std::string& why) { return {status, Dump({{"error", why}})}; }

// Milliseconds are dropped, so 1999 gives 1970-01-01T00:00:01Z.
std::string Iso8601(std::int64_t ms) {
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  std::array<char, 32> text{};
  std::strftime(text.data(), text.size(), "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text.data();
}

std::optional<long long> Minutes(const std::string& text) {
  // With seven digits at most, the sum below can't overflow. Longer text is refused even when the
  // extra digits are leading zeros.
  if (text.empty() || text.size() > 7) return std::nullopt;
  long long v = 0;
  for (char c : text) {
    // A sign, space or decimal point fails too: "-5" and "1.5" give nullopt, while "007" gives 7.
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

const std::string kAdvanceBounds =
    "advance_minutes must be a whole number from 1 to " + std::to_string(kMaxClockMinutes);
const std::string kSetBounds =
    "set_offset_minutes must be a whole number from 0 to " + std::to_string(kMaxClockMinutes);

}  // namespace

std::string ClockJson(const SessionStore::ClockState& clock) {
  // Whole minutes toward zero, the unit the clock is moved in; a clock that was frozen and let run
  // again is off them by the time it stood still, which clock_offset_ms keeps.
  return Dump({{"clock_offset_minutes", clock.offset.count() / 60000},
               {"clock_offset_ms", clock.offset.count()},
               {"frozen", clock.frozen},
               {"now_ms", clock.nowMs},
               {"now", Iso8601(clock.nowMs)}});
}

JsonReply ChangeClock(SessionStore& store, const nlohmann::json& body) {
  const auto number = [&](const char* name) -> std::optional<nlohmann::json> {
    const auto it = body.find(name);
    if (it == body.end()) return std::nullopt;
    // A field given as null still counts as given, so it fails the type checks below instead of
    // being ignored.
    return *it;
  };
  const auto advance = number("advance_minutes");
  const auto set = number("set_offset_minutes");
  const auto freeze = number("freeze");
  if (!advance && !set && !freeze) {
    return Error(400, "Give advance_minutes, set_offset_minutes or freeze");
  }
  if (advance && set) return Error(400, "Give advance_minutes or set_offset_minutes, not both");
  // Every value is checked before anything moves.
  const auto inRange = [](const nlohmann::json& j, long long low) {
    // The type comes first because get would throw on a string and cut 1.5 down to 1. An unsigned
    // number too big for long long turns negative and falls below low.
    return j.is_number_integer() && j.get<long long>() >= low &&
           j.get<long long>() <= kMaxClockMinutes;
  };
  if (advance && !inRange(*advance, 1)) return Error(400, kAdvanceBounds);
  if (set && !inRange(*set, 0)) return Error(400, kSetBounds);
  if (freeze && !freeze->is_boolean()) return Error(400, "freeze must be true or false");

  std::string error;
  if (advance) error = store.AdvanceClock(std::chrono::minutes(advance->get<long long>()));
  if (set) error = store.SetClockOffset(std::chrono::minutes(set->get<long long>()));
  // Skipped when the move failed, so that the first error is the one reported.
  if (error.empty() && freeze) error = store.FreezeClock(freeze->get<bool>());
  if (!error.empty()) return Error(500, "The clock could not be moved: " + error);
  return {200, ClockJson(store.Clock())};
}

std::string ClockForm(SessionStore& store, const std::string& action, const std::string& minutes,
                      int* status) {
  *status = 400;
  // The status stays 400 even on success, so it means something only when the returned text isn't
  // empty.
  std::string error;
  if (action == "clock" || action == "clock_set") {
    const auto n = Minutes(minutes);
    // An offset of 0 puts the clock back on real time, while an advance of 0 would move nothing.
    const long long low = action == "clock" ? 1 : 0;
    if (!n || *n < low || *n > kMaxClockMinutes) {
      return "Give the minutes as a whole number from " + std::to_string(low) + " to " +
             std::to_string(kMaxClockMinutes);
    }
    error = action == "clock" ? store.AdvanceClock(std::chrono::minutes(*n))
                              : store.SetClockOffset(std::chrono::minutes(*n));
  } else {
    // "clock_freeze" passes true; whatever other action gets here passes false and unfreezes.
    error = store.FreezeClock(action == "clock_freeze");
  }
  if (error.empty()) return "";
  *status = 500;
  return "The clock could not be moved: " + error;
}

std::string ClockTimeText(std::int64_t nowMs) {
  const std::time_t seconds = static_cast<std::time_t>(nowMs / 1000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  std::array<char, 40> text{};
  std::strftime(text.data(), text.size(), "%H:%M:%S UTC, %e %b %Y", &utc);
  std::string s = text.data();
  // %e pads a one-digit day with a space.
  if (const auto pad = s.find(",  "); pad != std::string::npos) s.erase(pad + 1, 1);
  return s;
}

TestClockView ClockShown(const SessionStore::ClockState& clock) {
  return {.aheadMinutes = static_cast<long long>(clock.offset.count() / 60000),
          .frozen = clock.frozen,
          .now = ClockTimeText(clock.nowMs)};
}

}  // namespace paydemo::sandbox
