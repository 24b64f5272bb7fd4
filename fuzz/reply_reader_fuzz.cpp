// ReplyReader on any text: Load and NodeText never crash, and a failed Load leaves nothing to
// read and a failure text of the one shape callers show.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/reply_reader.h"
#include "core/service_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  paydemo::ReplyReader reader;
  const bool loaded = reader.Load(text);
  if (!loaded) {
    if (reader.FailureText().rfind("Cannot Load XML Response:", 0) != 0) std::abort();
    if (!reader.NodeText(paydemo::ServiceReply::response).empty()) std::abort();
    return 0;
  }
  for (const char* path :
       {paydemo::ServiceReply::response, paydemo::ServiceReply::description,
        paydemo::ServiceReply::sessionid, paydemo::ServiceReply::MyCustomField}) {
    reader.NodeText(path);
  }
  // The first line doubles as a path, so odd paths get their share.
  reader.NodeText(text.substr(0, text.find('\n')));
  return 0;
}
