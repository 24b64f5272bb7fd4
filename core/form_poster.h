#pragma once
// The production network seam: PostForm bound to a transport factory, each exchange recorded in
// a HAR file when one is given.

#include <memory>

#include "core/har_log.h"
#include "core/post_form.h"

namespace paydemo {

// With `har`, every exchange is recorded there; a failure to record never changes its result.
FormPoster MakeFormPoster(HttpTransportFactory factory, std::shared_ptr<HarLog> har = nullptr);

}  // namespace paydemo
