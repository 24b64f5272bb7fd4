#pragma once
// A recorded conversation played back: the sandbox answers the four operations and the payer's
// page from a HAR 1.2 file (either program's recording, or the sandbox's own /requests.har)
// instead of from its store, so that an exchange that went wrong somewhere else can be seen
// again, by any client, as often as needed.
//
// Replies are kept per operation and session ID, each queue in the order recorded; a session ID
// is served as recorded, so the client goes on with the IDs it saw then. A request is compared
// field by field, still encoded, with the one the recording holds at that place: a field that is
// missing reads as empty (as the service reads it), a recorded "********" (a masked secret)
// matches anything, and neither the password nor client_transref (which each program draws
// afresh for every session) is compared, nor any key the user names for a client that draws
// other values per run. A value matches when it travels the same or reads the same once decoded.
// What differs is said in one line, and the request is not counted, so the client may try again.
//
// Recordings from other tools are taken too: an exchange counts by its path alone (whatever
// host and scheme the URL has), and a request body kept only as postData.params is put back
// together from them.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/ansi_code_page.h"
#include "sandbox/exchange/exchange.h"
#include "sandbox/service/routes.h"

namespace paydemo::sandbox {

enum class ReplayTiming {
  kRecorded,  // each operation's reply after the time the service took for it then
  kInstant,
};

// The longest a recorded reply is held back, whatever the recording says.
inline constexpr std::chrono::seconds kMaxReplayDelay{600};

class Replay {
 public:
  // nullptr with `error` filled (one line, naming the file) when the file is not a regular file
  // or cannot be read, is not UTF-8 or not HAR 1.2, holds a base64 body that is not base64 (its
  // entry named), or holds no exchange with the payment-session service. `codePage` decodes the
  // session IDs of the recorded forms, as the service reads them.
  static std::unique_ptr<Replay> Load(const std::string& path, ReplayTiming timing,
                                      const AnsiCodePage& codePage, std::string* error);
  // The same from the file's text; `name` stands for the file in messages and on the pages.
  static std::unique_ptr<Replay> Parse(std::string_view text, const std::string& name,
                                       ReplayTiming timing, const AnsiCodePage& codePage,
                                       std::string* error);

  // What the recording gives for one request.
  struct Played {
    // When not empty, the recording does not hold this request; this says why, and nothing
    // else below applies.
    std::string difference;
    HttpAnswer answer;
    std::chrono::milliseconds delay{0};
    bool broken = false;  // the recorded exchange got no reply: the connection is to break
  };

  // One of the four operations: `body` as it came, `sessionId` as the service reads it.
  Played Operation(const Route& route, std::string_view body, const std::string& sessionId);

  // The payer's page (GET, and HEAD, which uses up nothing) or what its card form posted (POST)
  // for `sessionId`. A page asked for more often than recorded is its last recorded reply again,
  // as a browser reloads.
  Played Page(std::string_view method, const std::string& sessionId);

  // Request fields (by name, as the service reads it) left out of every comparison from now on.
  void Ignore(std::vector<std::string> keys);

  const std::string& name() const { return name_; }
  ReplayTiming timing() const { return timing_; }

  // The merchant account's IDs the recording was made with, each nullopt when the recording
  // does not show it; the password is never in a recording.
  struct RecordedIds {
    std::optional<std::int32_t> clientid, siteid, priceid;
  };
  const RecordedIds& recordedIds() const { return ids_; }

  // Every queue of replies and how far it has been played, in the order first recorded.
  struct Progress {
    std::string what;  // "CreateSession", "CheckSession", "ShowSession", "PayerCardForm"
    std::string sessionId;
    std::size_t recorded = 0, served = 0;
  };
  std::vector<Progress> progress() const;

 private:
  Replay() = default;
  struct Reply {
    std::string contentType, body;
  };
  struct Call {
    // The form as it went, still encoded; a monitor loop sends the same one thousands of times,
    // so equal forms are one text.
    std::shared_ptr<const std::string> request;
    int status = 0;  // 0: no reply came
    std::shared_ptr<const Reply> reply;
    std::chrono::milliseconds took{0};
  };
  class Source;   // a recording's text as it is read
  struct Loader;  // takes the entries of a recording into the queues as they are read
  static std::unique_ptr<Replay> Read(Source& source, const std::string& name, ReplayTiming timing,
                                      const AnsiCodePage& codePage, std::string* error);
  struct Queue {
    std::string what, sessionId;
    bool page = false;  // the payer's, which a browser asks for
    // A deque, since a vector that doubles holds twice the calls for a moment.
    std::deque<Call> calls;
    std::size_t served = 0;
  };
  Played Serve(const Queue& queue, const Call& call) const;

  std::string name_;
  ReplayTiming timing_ = ReplayTiming::kRecorded;
  RecordedIds ids_;
  std::optional<AnsiCodePage> codePage_;  // always set once parsed
  std::vector<std::string> ignored_;
  mutable std::mutex mutex_;
  std::vector<Queue> queues_;                                         // in the order first recorded
  std::map<std::pair<std::string, std::string>, std::size_t> byKey_;  // (what, session) -> queue
};

}  // namespace paydemo::sandbox
