// A recording is outside input: any text either loads or is refused with a message naming the
// file, and a loaded recording answers any request (the text after the first NUL byte) with a
// recorded reply or a one-line difference, for every operation and the payer's page.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/service_protocol.h"
#include "sandbox/service/replay.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace paydemo::sandbox;
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::size_t nul = input.find('\0');
  const std::string har = input.substr(0, nul);
  const std::string body = nul == std::string::npos ? std::string() : input.substr(nul + 1);
  std::string error;
  const auto replay = Replay::Parse(har, "fuzz.har", ReplayTiming::kRecorded,
                                    paydemo::AnsiCodePage::Default(), &error);
  if (!replay) {
    if (error.rfind("the recording fuzz.har ", 0) != 0) std::abort();
    return 0;
  }
  if (replay->progress().empty()) std::abort();
  for (const std::string_view path : {paydemo::kCreateSessionPath, paydemo::kSendSessionPath,
                                      paydemo::kCheckSessionPath, paydemo::kCancelSessionPath}) {
    const Route* route = FindRoute(path);
    for (const auto& queue : replay->progress()) {
      const auto played = replay->Operation(*route, body, queue.sessionId);
      if (played.difference.find('\n') != std::string::npos) std::abort();
      if (played.delay > kMaxReplayDelay) std::abort();
    }
  }
  for (const auto& queue : replay->progress()) {
    for (const char* method : {"HEAD", "GET", "POST"}) replay->Page(method, queue.sessionId);
  }
  return 0;
}
