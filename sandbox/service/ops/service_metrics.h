#pragma once
// What /metrics tells a Prometheus server: counters of what the sandbox answered since it
// started, and the gauges of what it holds now, in Prometheus' text format (version 0.0.4).
// Counting is a few map updates under a lock per answered request, after the answer has gone.

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sandbox/service/scenarios.h"

namespace paydemo::sandbox {

inline constexpr const char* kMetricsType = "text/plain; version=0.0.4; charset=utf-8";

class ServiceMetrics {
 public:
  ServiceMetrics();

  // One answered request of the four operations: "createsession", ... and the reply's response
  // word ("Success", "FAIL", ...), "http_500" for an HTTP error, "none" for a reply without one.
  void Operation(std::string_view operation, std::string_view response);
  // One call of the control API or the scenario page's forms, by what it asked for.
  void Control(std::string_view call, int status);
  // Every answer, by HTTP status.
  void Answered(int status);
  void FaultFired(Fault fault);

  // What the sandbox holds at the moment of the scrape.
  struct Now {
    std::size_t heldChecks = 0;
    std::size_t sessions = 0;
    std::size_t logEntries = 0;
    std::optional<std::uint64_t> stateDbBytes, walBytes;  // nullopt: no state database
    std::vector<std::pair<std::string, std::uint64_t>> findingsByCheck;
  };
  std::string Exposition(const Now& now);

 private:
  std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::uint64_t> operations_;
  std::map<std::pair<std::string, int>, std::uint64_t> control_;
  std::map<int, std::uint64_t> statuses_;
  std::array<std::uint64_t, std::size(kAllFaults)> faults_{};
  double startSeconds_;  // since the epoch
};

// The response word of an operation's answer, for ServiceMetrics::Operation: `response` when
// the service named it as it wrote the reply (HttpAnswer::response), else read from the body.
std::string ResponseLabel(int status, const std::string& response, const std::string& replyBody);

}  // namespace paydemo::sandbox
