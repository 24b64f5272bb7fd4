#pragma once
// The texts both programs show the operator in the same words, and the monitor loop's timing
// that both run to, so that the two terminals cannot drift apart on either.

#include <cstdint>
#include <string>

namespace paydemo {

// The monitor loop checks the session, pauses this long, and counts this step off the wait.
inline constexpr std::uint32_t kMonitorPauseMilliseconds = 3000;
inline constexpr std::int32_t kMonitorStepSeconds = 3;
// The wait an empty WaitSeconds box stands for: five and a half minutes, 110 checks.
inline constexpr std::int32_t kDefaultWaitSeconds = 330;

// The message the service is asked to send with the payment page's link.
inline constexpr const char* kPaymentLinkMessage = "Click to Pay";
// A reply that failed without saying why.
inline constexpr const char* kUnknownError = "(unknown error)";

inline constexpr const char* kNotCompleteMessage = "Not complete yet...";
inline constexpr const char* kWaitEndedMessage =
    "The system reached the end of the wait time without a response.  Use CheckSession "
    "manually, if you like...";

// Before the payment page opens in the desktop's browser.
inline std::string ExternalBrowserWaitMessage(const std::string& waitText) {
  return "This application will now wait " + waitText +
         " seconds for the payment to be made using Internet Explorer. Click to launch IE.";
}

// The head of the message after a sendsession: the reply's word and description; each program
// adds its own line on the wait that follows.
inline std::string SendSessionResultMessage(const std::string& response,
                                            const std::string& description) {
  return "sendsession result=" + response + "\r\n" + description + "\r\n";
}

inline std::string CancelSessionResultMessage(const std::string& response,
                                              const std::string& description) {
  return "CancelSession result=" + response + "\r\n" + description;
}

}  // namespace paydemo
