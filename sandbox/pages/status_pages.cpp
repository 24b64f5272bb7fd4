/*
 * Turns an HTTP error status into a finished HTML answer: a switch picks the wording, and the
 * status itself is passed through unchanged with no extra headers.
 */
#include "sandbox/pages/status_pages.h"

#include "sandbox/pages/pages.h"

namespace paydemo::sandbox {
namespace {

std::string StatusPage(int status) {
  switch (status) {
    case 404:
      return MessagePage("Not found", "Not found", {"The sandbox has nothing at this address."});
    case 405:
      return MessagePage("Method not allowed", "Method not allowed",
                         {"This address does not take that method."});
    case 408:
      return MessagePage("Request timeout", "Request timeout",
                         {"The request did not arrive in time."});
    case 413:
      // The 64 KiB is written out by hand here, so it has to change together with kMaxRequestBody
      // (64 * 1024).
      return MessagePage("Request too large", "Request too large",
                         {"Request bodies may hold at most 64 KiB."});
    case 431:
      return MessagePage("Request header fields too large", "Request header fields too large",
                         {"The request line, a header line, the number of headers or their "
                          "total size is past what the sandbox reads."});
    case 501:
      return MessagePage("Not implemented", "Not implemented",
                         {"The sandbox does not read this transfer coding."});
    case 503:
      return MessagePage("Busy", "Busy",
                         {"The sandbox has as many connections as it serves at once. Try again."});
    // 400 has no case of its own and lands here, as does a status not listed above. The answer
    // still carries the number the caller gave.
    default:
      return MessagePage("Bad request", "Bad request", {"The sandbox could not read the request."});
  }
}

}  // namespace

HttpAnswer StatusAnswer(int status) { return {status, kHtmlType, StatusPage(status), {}}; }

}  // namespace paydemo::sandbox
