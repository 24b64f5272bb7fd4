/*
 * Counts answered requests in memory and writes the counts out as Prometheus text. Operation,
 * Control, Answered and FaultFired each add one under mutex_, and Exposition reads the same
 * counters under that lock. The gauges aren't kept here: the caller measures them and hands them
 * in as Now. Writer and Labels build the text, with every label value escaped on the way.
 */
#include "sandbox/service/ops/service_metrics.h"

#include <algorithm>
#include <cstdio>

#include "core/reply_reader.h"
#include "core/service_protocol.h"

namespace paydemo::sandbox {
namespace {

// A label value as the text format wants it: backslash, double quote and line feed escaped.
// Response words come from recordings too, when replaying, so anything may be in them.
std::string LabelValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    // An unescaped quote would end the label value early and spoil the line for the scraper: say
    // "hi" has to become say \"hi\".
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// Collects the exposition text in call order. Call Family before the samples of its name, since
// the format wants the HELP and TYPE lines ahead of them.
class Writer {
 public:
  void Family(const char* name, const char* type, const char* help) {
    text_ += "# HELP ";
    text_ += name;
    text_ += ' ';
    text_ += help;
    text_ += "\n# TYPE ";
    text_ += name;
    text_ += ' ';
    text_ += type;
    text_ += '\n';
  }
  // `labels` is already in the text format: {name="value",...}, or "".
  void Sample(const char* name, const std::string& labels, double value) {
    char number[32];
    // Seventeen significant digits bring a double back exactly. Plain %g keeps six and would turn
    // 1767225600.25 into 1.76723e+09. The longest result is 24 characters, so the buffer is big
    // enough.
    std::snprintf(number, sizeof number, "%.17g", value);
    text_ += name;
    text_ += labels;
    text_ += ' ';
    text_ += number;
    text_ += '\n';
  }
  // Counts have their own overload so that they are written as exact integers; a double can't hold
  // every value above 2^53.
  void Sample(const char* name, const std::string& labels, std::uint64_t value) {
    text_ += name;
    text_ += labels;
    text_ += ' ';
    text_ += std::to_string(value);
    text_ += '\n';
  }
  // Moves the text out, so it has to be the last call on a Writer.
  std::string Take() { return std::move(text_); }

 private:
  std::string text_;
};

std::string Labels(std::initializer_list<std::pair<const char*, std::string_view>> labels) {
  std::string out = "{";
  for (const auto& [name, value] : labels) {
    // More than the opening brace means a label is already there, so a comma comes first. Call
    // "reset" with code "200" gives {call="reset",code="200"}. Only values are escaped; names must
    // be valid as given.
    if (out.size() > 1) out += ',';
    out += name;
    out += "=\"";
    out += LabelValue(value);
    out += '"';
  }
  return out + "}";
}

}  // namespace

ServiceMetrics::ServiceMetrics()
    : startSeconds_(
          std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
              .count()) {}

void ServiceMetrics::Operation(std::string_view operation, std::string_view response) {
  const std::lock_guard lock(mutex_);
  // A new pair starts at 0 and becomes 1 here, so a series first appears with its first request
  // and stays as long as this object lives.
  ++operations_[{std::string(operation), std::string(response)}];
}

void ServiceMetrics::Control(std::string_view call, int status) {
  const std::lock_guard lock(mutex_);
  ++control_[{std::string(call), status}];
}

void ServiceMetrics::Answered(int status) {
  const std::lock_guard lock(mutex_);
  ++statuses_[status];
}

void ServiceMetrics::FaultFired(Fault fault) {
  const std::lock_guard lock(mutex_);
  // The counter's index is the fault's position in kAllFaults, not its enum value, and Exposition
  // walks the array in the same order. A fault that isn't in the list is not counted.
  const auto* at = std::find(std::begin(kAllFaults), std::end(kAllFaults), fault);
  if (at != std::end(kAllFaults)) ++faults_[static_cast<std::size_t>(at - std::begin(kAllFaults))];
}

std::string ServiceMetrics::Exposition(const Now& now) {
  Writer w;
  {
    // One lock over the four counter families gives a single moment for all of them. It is
    // released before the gauges, which come from the caller's Now and need no lock.
    const std::lock_guard lock(mutex_);
    w.Family("paydemo_sandbox_requests_total", "counter",
             "Requests of the four operations answered, by operation and response word.");
    for (const auto& [key, n] : operations_) {
      w.Sample("paydemo_sandbox_requests_total",
               Labels({{"operation", key.first}, {"response", key.second}}), n);
    }
    w.Family("paydemo_sandbox_control_requests_total", "counter",
             "Calls of the control API and the scenario page's forms, by call and HTTP status.");
    for (const auto& [key, n] : control_) {
      // The text from to_string lives until the end of this statement, long enough because Labels
      // copies it into the string it returns.
      w.Sample("paydemo_sandbox_control_requests_total",
               Labels({{"call", key.first}, {"code", std::to_string(key.second)}}), n);
    }
    w.Family("paydemo_sandbox_http_responses_total", "counter",
             "Every request answered, by HTTP status.");
    for (const auto& [status, n] : statuses_) {
      w.Sample("paydemo_sandbox_http_responses_total", Labels({{"code", std::to_string(status)}}),
               n);
    }
    w.Family("paydemo_sandbox_faults_fired_total", "counter",
             "Failure scenarios that changed an answer, armed or picked by a magic amount, by "
             "fault.");
    // Each fault is written even at 0, unlike the maps above, so its series exists before it first
    // fires.
    for (std::size_t i = 0; i < std::size(kAllFaults); ++i) {
      w.Sample("paydemo_sandbox_faults_fired_total", Labels({{"fault", FaultName(kAllFaults[i])}}),
               faults_[i]);
    }
  }
  w.Family("paydemo_sandbox_held_checks", "gauge", "CheckSession requests held open now.");
  // The cast picks the integer overload; where size_t is a different type from uint64_t, the call
  // would be ambiguous with the double one.
  w.Sample("paydemo_sandbox_held_checks", "", static_cast<std::uint64_t>(now.heldChecks));
  w.Family("paydemo_sandbox_sessions", "gauge", "Payment sessions stored now.");
  w.Sample("paydemo_sandbox_sessions", "", static_cast<std::uint64_t>(now.sessions));
  w.Family("paydemo_sandbox_request_log_entries", "gauge", "Entries the request log shows now.");
  w.Sample("paydemo_sandbox_request_log_entries", "", static_cast<std::uint64_t>(now.logEntries));
  w.Family("paydemo_sandbox_findings", "gauge", "Findings of the integration report, by check.");
  for (const auto& [check, n] : now.findingsByCheck) {
    w.Sample("paydemo_sandbox_findings", Labels({{"check", check}}), n);
  }
  // Without a state database both families are left out instead of showing 0. With one, a missing
  // log size is written as 0.
  if (now.stateDbBytes) {
    w.Family("paydemo_sandbox_state_db_bytes", "gauge", "Size of the state database file.");
    w.Sample("paydemo_sandbox_state_db_bytes", "", *now.stateDbBytes);
    w.Family("paydemo_sandbox_state_db_wal_bytes", "gauge",
             "Size of the state database's write-ahead log.");
    w.Sample("paydemo_sandbox_state_db_wal_bytes", "", now.walBytes.value_or(0));
  }
  w.Family("process_start_time_seconds", "gauge",
           "Start time of the process since unix epoch in seconds.");
  // Set once in the constructor and never changed, so it is read without the lock.
  w.Sample("process_start_time_seconds", "", startSeconds_);
  return w.Take();
}

std::string ResponseLabel(int status, const std::string& response, const std::string& replyBody) {
  // The HTTP status wins over any response word: a 503 gives "http_503" even when response is set.
  if (status != 200) return "http_" + std::to_string(status);
  // Read from the body, a reply that the service has just written would cost it a parse of its
  // own document per answer.
  if (!response.empty()) return response;
  ReplyReader reader;
  // A body that can't be read and one without a response word both end as "none", so the label is
  // never empty.
  if (!reader.Load(replyBody)) return "none";
  std::string read = reader.NodeText(ServiceReply::response);
  return read.empty() ? "none" : read;
}

}  // namespace paydemo::sandbox
