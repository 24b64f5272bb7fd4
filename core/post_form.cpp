#include "core/post_form.h"

#include <chrono>
#include <exception>
#include <limits>

namespace paydemo {

namespace {

// The client is told to give up resolving and connecting after these, whatever the caller's limit.
constexpr std::int32_t kResolveLimitMs = 20000;
constexpr std::int32_t kConnectLimitMs = 20000;

std::int32_t ClampTimeLimit(std::int32_t seconds) {
  if (seconds == 0) return 1;
  if (seconds > 600) return 600;
  return seconds;  // negative limits pass on; the transport decides what they mean
}

// Seconds to milliseconds; a limit so far below zero that its milliseconds leave the 32-bit
// range stays negative (the lowest value) rather than wrapping round to a positive one.
std::int32_t ToMilliseconds(std::int32_t seconds) {
  const std::int64_t ms = static_cast<std::int64_t>(seconds) * 1000;
  if (ms < std::numeric_limits<std::int32_t>::min())
    return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(ms);
}

PostResult ErrorText(std::string_view prefix, const TransportError& error) {
  std::string text(prefix);
  text += std::to_string(error.number);
  text += ':';
  text += error.description;
  return {std::move(text), true};
}

TransportError FromException(const std::exception* e) {
  return {-1, e ? e->what() : "unknown failure"};
}

// Runs one transport step; an exception counts as the step's failure, never escapes.
template <typename Step>
std::optional<TransportError> Attempt(Step&& step) {
  try {
    return step();
  } catch (const std::exception& e) {
    return FromException(&e);
  } catch (...) {
    return FromException(nullptr);
  }
}

}  // namespace

PostResult PostForm(const std::string& url, const std::string& body, std::int32_t timeLimitSeconds,
                    const HttpTransportFactory& factory, ExchangeDetails* details) {
  try {
    std::optional<TransportError> pending;

    TransportOrError made;
    pending = Attempt([&]() -> std::optional<TransportError> {
      if (!factory) return TransportError{-1, "no HTTP client factory"};
      made = factory();
      if (made.error) return made.error;
      if (!made.transport) return TransportError{-1, "the HTTP client factory made no client"};
      return std::nullopt;
    });
    if (pending) return ErrorText("E*Cannot_create_xmlhttp:", *pending);
    HttpTransport& transport = *made.transport;

    const std::int32_t limitMs = ToMilliseconds(ClampTimeLimit(timeLimitSeconds));
    Attempt(
        [&] { return transport.setTimeouts(kResolveLimitMs, kConnectLimitMs, limitMs, limitMs); });
    // A refused setTimeouts is forgotten: the request still goes, with the client's own limits.
    pending.reset();

    // All three are attempted; the last one that fails is the one reported.
    const auto record = [&](std::optional<TransportError> error) {
      if (error) pending = std::move(error);
    };
    record(Attempt([&] { return transport.open("POST", url, false); }));
    record(Attempt([&] {
      return transport.setRequestHeader("Content-Type", "application/x-www-form-urlencoded");
    }));
    record(Attempt([&] { return transport.send(body); }));
    if (details) {
      try {
        if (auto seen = transport.details()) *details = std::move(*seen);
      } catch (...) {
        // A recorder going without is no reason to fail the exchange.
      }
    }
    if (pending) return ErrorText("E*Error:", *pending);

    try {
      return {transport.responseText().value_or(std::string()), false};
    } catch (...) {
      return {};
    }
  } catch (const std::exception& e) {
    return ErrorText("E*Error:", FromException(&e));
  } catch (...) {
    return ErrorText("E*Error:", FromException(nullptr));
  }
}

}  // namespace paydemo
