#pragma once
// What the dashboard says above its sessions when the sandbox answers from a recording, or
// stands in front of the real service to make one: no sessions are kept then, so this is what
// there is to see.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace paydemo::sandbox {

class MarkupWriter;

// One queue of recorded replies and how far it has been played.
struct ReplayRow {
  std::string request;  // "CreateSession", "CheckSession", ...
  std::string sessionId;
  std::size_t recorded = 0, served = 0;
};

struct ReplayingView {
  std::string name;                  // of the recording
  bool recordedTiming = true;        // each reply after the time it took then; else at once
  std::vector<ReplayRow> rows = {};  // the first rows, in the order first recorded
  std::size_t total = 0;             // rows in all
};

void ReplayingNotice(MarkupWriter& w, const ReplayingView& view);

// `host` and `origin` of the service that the operations go to.
void RecordingNotice(MarkupWriter& w, std::string_view host, std::string_view origin);

}  // namespace paydemo::sandbox
