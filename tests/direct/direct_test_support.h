#pragma once
// What the paydemo_direct tests share: the demo account, the service's addresses and replies.

#include <memory>
#include <string>

#include "core/ansi_code_page.h"
#include "core/service_protocol.h"
#include "direct/form1.h"
#include "tests/support/recording_poster.h"
#include "tests/support/reply_text.h"
#include "tests/support/scripted_window.h"

namespace paydemo::direct::testing {

inline const char* const kBaseUrl = "https://127.0.0.1:8443";

inline DirectAccount DemoAccount() { return {"1032", "228226448", "74", "123456"}; }

using paydemo::testing::Datablock;
using paydemo::testing::Reply;

inline std::string CreatedReply(const std::string& sessionId) {
  return Reply("Success", "", Datablock("<sessionid>" + sessionId + "</sessionid>"));
}

inline std::string CheckReply(const std::string& response, const std::string& completed) {
  return Reply(response, "",
               Datablock("<completed>" + completed + "</completed><approved>" +
                         (response == "Success" ? "yes" : "no") + "</approved>"));
}

// A Form1 on a scripted window, posting into a recorder.
struct DirectFixture {
  paydemo::testing::ScriptedWindow window;
  paydemo::testing::RecordingPoster poster;
  Form1 form{window, poster.poster(), ServiceEndpoints::FromBaseURL(kBaseUrl),
             AnsiCodePage::Default(), DemoAccount()};
  // StartPayment is Form1's own; the window reaches it through the events interface.
  Form1Events& events = form;
};

}  // namespace paydemo::direct::testing
