#pragma once
// The pages of HTTP errors.

#include "sandbox/exchange/exchange.h"

namespace paydemo::sandbox {

// A short page for `status` (400, 404, 405, 408, 413, 431, 503, ...) that, like every page,
// says what the sandbox is.
HttpAnswer StatusAnswer(int status);

}  // namespace paydemo::sandbox
