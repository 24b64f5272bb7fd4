#include "window/window_bound_poster.h"

#include <utility>

namespace paydemo {

FormPoster WindowBoundPoster(PosWindow& window, FormPoster inner) {
  // The reply's type is left to FormPoster, so that this bracket fits whatever a poster returns.
  using Reply = FormPoster::result_type;
  return [&window, inner = std::move(inner)](const std::string& url, const std::string& body,
                                             std::int32_t timeLimitSeconds) -> Reply {
    if (window.IsClosed()) return Reply{};
    Reply reply{};
    window.RunBlockingCall([&] { reply = inner(url, body, timeLimitSeconds); });
    // A call abandoned by the close, or one that ended just as the window went: nothing of it
    // may reach the operator any more.
    if (window.IsClosed()) return Reply{};
    return reply;
  };
}

}  // namespace paydemo
