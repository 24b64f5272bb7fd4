/*
 * Binds PostForm to a transport factory and returns it as a callable, in one of two forms chosen
 * once when it is built: plain, or with each exchange recorded afterwards.
 */
#include "core/form_poster.h"

#include <chrono>
#include <utility>

namespace paydemo {

FormPoster MakeFormPoster(HttpTransportFactory factory, std::shared_ptr<HarLog> har) {
  if (!har) {
    return [factory = std::move(factory)](const std::string& url, const std::string& body,
                                          std::int32_t timeLimitSeconds) {
      return PostForm(url, body, timeLimitSeconds, factory);
    };
  }
  return [factory = std::move(factory), har = std::move(har)](
             const std::string& url, const std::string& body, std::int32_t timeLimitSeconds) {
    // Taken before the post, so that the recorded start does not include the exchange's own
    // duration.
    const auto started = std::chrono::system_clock::now();
    ExchangeDetails details;
    PostResult result = PostForm(url, body, timeLimitSeconds, factory, &details);
    har->Record(started, url, body, result, details);
    return result;
  };
}

}  // namespace paydemo
