#pragma once
// The integration report's rules by id: what each one is called, how bad it is, and one line on
// what it catches. docs/checks.md says the rest: thresholds, why it matters, what a correct
// client does.

#include <array>
#include <string_view>

#include "sandbox/store/records.h"

namespace paydemo::sandbox {

struct CheckRule {
  std::string_view id;
  Severity severity;
  std::string_view summary;
};

inline constexpr std::array<CheckRule, 11> kCheckRules{{
    {"abandoned-session", Severity::kWarning, "a session was created and never asked about again"},
    {"duplicate-after-lost-answer", Severity::kError,
     "a create whose answer was lost was followed by another for the same amount: a likely "
     "second payment"},
    {"polling-too-fast", Severity::kWarning,
     "checks of one session more than once a second, or two held at once"},
    {"calls-after-end", Severity::kWarning,
     "checks or sends go on after the session completed, was cancelled or expired"},
    {"cancel-after-approval", Severity::kError, "a paid session was cancelled"},
    {"gave-up-before-wait", Severity::kError,
     "the client closed a held check before the wait it asked for ran out"},
    {"wait-above-cap", Severity::kWarning,
     "a check asked for a wait longer than the sandbox holds"},
    {"retry-without-backoff", Severity::kWarning,
     "a failed request was sent again three or more times within a second"},
    {"mis-encoded-text", Severity::kWarning,
     "a value was encoded otherwise than the account's code page and form encoding expect"},
    {"malformed-request", Severity::kError,
     "a request was refused for its shape: method, Content-Type, a missing or misspelt key"},
    {"accepted-bad-certificate", Severity::kError,
     "the client sent a request over a certificate it should have refused"},
}};

}  // namespace paydemo::sandbox
