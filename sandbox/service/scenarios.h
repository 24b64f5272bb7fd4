#pragma once
// Failure scenarios: ways the sandbox can be told to misbehave, so that a client's failure paths
// can be tried against it. A scenario is armed for the next N requests, optionally only for one
// operation or one session; magic amounts and payer test cards pick one with no setup at all.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "sandbox/exchange/exchange.h"
#include "sandbox/store/records.h"

namespace paydemo::sandbox {

enum class Fault {
  kDelay,    // the answer comes `seconds` late
  kHttp500,  // an error page instead of the operation
  kHttp503,
  kNotXml,             // a 200 whose body is not XML
  kMissingElements,    // a well-formed reply with no elements in it
  kFail,               // response "FAIL" with the chosen description, instead of the operation
  kCloseAfterHeaders,  // the operation is done; its answer is cut after the headers
  kCloseMidBody,       // ... or halfway through the body
  kTrickle,            // the answer is sent a byte at a time, spread over `seconds`
  kCheckTimeout,       // CheckSession answers TIMEOUT after its whole wait, whatever happened
  kExpireNow,          // the session expires before the request is served
  // Faults of a connection, met before its first request: a certificate a client must refuse,
  // a handshake that goes wrong, or a connection that breaks.
  kTlsUntrusted,    // the right name, from a CA the programs' settings do not trust
  kTlsExpired,      // the right name and CA, expired yesterday
  kTlsNotYetValid,  // the right name and CA, valid from tomorrow
  kTlsWrongName,    // the trusted CA, for a name that is not the sandbox's
  kTlsSelfSigned,   // the right name, signed by its own key
  kTlsOldProtocol,  // only TLS 1.0 and 1.1 offered
  kTlsStall,        // the ClientHello read, then nothing sent for `seconds`
  kTcpReset,        // the connection reset at once after it was accepted
  kTlsCut,          // closed in the middle of the server's first flight of the handshake
};

// The name used by the control API and the dashboard ("delay", "http_500", ...).
std::string_view FaultName(Fault fault);
std::optional<Fault> FaultByName(std::string_view name);
// For people: what the scenario does.
std::string_view FaultSummary(Fault fault);
inline constexpr Fault kAllFaults[] = {Fault::kDelay,
                                       Fault::kHttp500,
                                       Fault::kHttp503,
                                       Fault::kNotXml,
                                       Fault::kMissingElements,
                                       Fault::kFail,
                                       Fault::kCloseAfterHeaders,
                                       Fault::kCloseMidBody,
                                       Fault::kTrickle,
                                       Fault::kCheckTimeout,
                                       Fault::kExpireNow,
                                       Fault::kTlsUntrusted,
                                       Fault::kTlsExpired,
                                       Fault::kTlsNotYetValid,
                                       Fault::kTlsWrongName,
                                       Fault::kTlsSelfSigned,
                                       Fault::kTlsOldProtocol,
                                       Fault::kTlsStall,
                                       Fault::kTcpReset,
                                       Fault::kTlsCut};

// A fault of the connection rather than of a request: it is applied as a connection is
// accepted, before any request has come.
bool IsConnectionFault(Fault fault);
// One of the five whose certificate a client must refuse; a client that carries on is told so.
bool IsCertificateFault(Fault fault);
// What is wrong with the certificate of a certificate fault, for the client and the log:
// "it has expired", ...; "" for any other fault.
std::string_view CertificateProblem(Fault fault);
// The description of the Error reply to a request sent over a certificate it should have
// refused.
inline constexpr std::string_view kAcceptedBadCertificate =
    "this client accepted a certificate it should have refused";

// "" is any operation.
inline constexpr std::string_view kOperations[] = {"createsession", "sendsession", "checksession",
                                                   "cancelsession"};

struct Scenario {
  std::uint64_t id = 0;
  Fault fault = Fault::kHttp500;
  std::string operation;  // one of kOperations, or "" for any
  std::string sessionId;  // "" for any session
  std::string from;       // a client address: only its requests or connections; "" for any
  int remaining = 1;      // requests it still applies to
  int seconds = 5;        // kDelay, kTrickle, kTlsStall
  // > seconds: each hit draws its time uniformly from seconds to this; 0: always `seconds`.
  int secondsMax = 0;
  // 0 < p <= 1: each request or connection it fits is hit with this chance, until `remaining`
  // have been hit.
  double probability = 1.0;
  // Makes this scenario's draws repeatable; without one they come from the book's generator
  // (repeatable too when the sandbox was started with --seed).
  std::optional<std::uint64_t> seed;
  // Of a scenario taken for a request or connection: how long it lasts this time (`seconds`,
  // or the time drawn from up to `secondsMax`).
  std::chrono::milliseconds length{0};
  std::string description = "Failure scenario of the sandbox";  // kFail
};

// Enough for a chance of 0.1 to be tried over 100,000 requests.
inline constexpr int kMaxScenarioCount = 100000;
inline constexpr int kMaxScenarioSeconds = 600;
inline constexpr std::size_t kMaxScenarios = 100;
// The most the test clock moves in one step, from the command line or while running: a year is
// far past any expiry, and more is a typing mistake.
inline constexpr int kMaxClockMinutes = 525600;

// The scenarios armed now. Safe from any thread.
class ScenarioBook {
 public:
  // The certificate faults start unavailable, until the HTTP layer has their certificates.
  // The draws of scenarios without a seed of their own come from a generator seeded with `seed`,
  // or at random without one.
  explicit ScenarioBook(std::optional<std::uint64_t> seed = std::nullopt);

  // Checks and keeps a scenario; its id, or the reason it was refused.
  struct Armed {
    std::optional<Scenario> scenario;
    std::string error;
  };
  Armed Arm(Scenario scenario);

  // The first armed scenario that applies to this request, counted as used (and dropped when
  // used up). A scenario for a session applies to requests that name it, one from an address
  // to requests from it; connection faults apply to no request.
  std::optional<Scenario> Take(std::string_view operation, std::string_view sessionId,
                               std::string_view peer = {});
  // The same for a connection just accepted from `peer`, of the connection faults only. Costs
  // one atomic load while none is armed, as it is for nearly every connection.
  std::optional<Scenario> TakeConnection(std::string_view peer);

  // A fault that this sandbox cannot apply (its certificate could not be made): arming it is
  // refused with `why`.
  void SetUnavailable(Fault fault, std::string why);
  void SetAvailable(Fault fault);

  std::vector<Scenario> List();
  // Every scenario (id 0) or one; how many went.
  std::size_t Clear(std::uint64_t id = 0);

 private:
  // Under mutex_.
  void CountConnectionFaults();
  void SetAvailableLocked(Fault fault);

  // Under mutex_: whether armed_[index], which fits, is hit this time (its chance), and if so
  // `taken` with its length, counted as used.
  bool Hits(std::size_t index, Scenario& taken);

  std::mutex mutex_;
  std::uint64_t nextId_ = 1;
  std::vector<Scenario> armed_;
  std::vector<std::mt19937_64> draws_;  // one for each of armed_
  std::mt19937_64 seeds_;
  std::vector<std::pair<Fault, std::string>> unavailable_;
  std::atomic<std::size_t> connectionFaults_{0};  // of armed_
};

// Magic amounts: the cents of a CreateSession amount that pick a fault for that session (see
// the table in the README). nullopt for an ordinary amount.
std::optional<Fault> FaultForAmount(std::int64_t cents);
struct MagicAmount {
  int cents;
  Fault fault;
};
extern const std::vector<MagicAmount> kMagicAmounts;
inline constexpr int kMagicDelaySeconds = 5;
inline constexpr int kMagicTrickleSeconds = 5;
inline constexpr std::string_view kMagicFailDescription =
    "The amount was refused by the sandbox's test processor";

// The answer that replaces the operation for the faults that do so (500, 503, not XML, no
// elements, FAIL); nullopt for the faults that change how the answer travels or what happens.
std::optional<HttpAnswer> ReplacementAnswer(const Scenario& scenario);
// How long a taken scenario lasts: its drawn length, or `seconds`.
std::chrono::milliseconds Length(const Scenario& scenario);
// How the answer travels for kDelay, kTrickle and the cuts; the default otherwise.
Delivery DeliveryFor(const Scenario& scenario);

// JSON of one scenario and of a list, as the control API gives them.
std::string ScenarioJson(const Scenario& scenario);
std::string ScenariosJson(const std::vector<Scenario>& scenarios,
                          std::chrono::milliseconds clockOffset);

}  // namespace paydemo::sandbox
