#pragma once
// An answer as it goes on the wire.

#include <string>

#include "sandbox/exchange/exchange.h"

namespace paydemo::sandbox {

// The head and the body into `out`, one buffer of their size: a connection keeps that buffer
// from one answer to the next, and the standard headers come from their table.
void SerializeAnswer(const HttpAnswer& answer, bool headOnly, bool keepAlive, std::string& out);

}  // namespace paydemo::sandbox
