// A payment recorded with paydemo_object through a real sandbox, then replayed from its HAR
// file by `paydemo_sandbox --replay`: both programs' flows against the replaying sandbox show
// what the recorded run showed, and a request that differs from the recording is told how.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "core/ansi_code_page.h"
#include "core/form_poster.h"
#include "core/har_log.h"
#include "core/post_form.h"
#include "core/settings.h"
#include "direct/form1.h"
#include "object/form1.h"
#include "tests/support/har_check.h"
#include "tests/support/sandbox_process.h"
#include "tests/support/scripted_window.h"

namespace paydemo {
namespace {

using paydemo::testing::SandboxProcess;
using paydemo::testing::ScriptedWindow;
using Strings = std::vector<std::string>;

Settings SettingsOf(const SandboxProcess& sandbox) {
  SettingsOrError loaded = LoadSettings(sandbox.settingsPath());
  EXPECT_TRUE(loaded.settings) << loaded.error;
  return loaded.settings ? *loaded.settings : Settings{};
}

std::unique_ptr<Form1Events> ObjectForm(PosWindow& window, const Settings& s, FormPoster post) {
  return std::make_unique<object::Form1>(window, std::move(post), s.base_url, s.account,
                                         AnsiCodePage::Default());
}

std::unique_ptr<Form1Events> DirectForm(PosWindow& window, const Settings& s) {
  return std::make_unique<direct::Form1>(window, MakeFormPoster(CurlTransportFactory({s.ca_file})),
                                         ServiceEndpoints::FromBaseURL(s.base_url),
                                         AnsiCodePage::Default(),
                                         direct::DirectAccount::FromCredentials(s.account));
}

// The operator's round: a link by SMS, the monitor loop until the payment, the CheckSession
// button, then the CancelSession button on the completed session.
void PayByTextThenCheckAndCancel(Form1Events& form) {
  form.Form_Load();
  form.StartPayment(DeliveryMode::SmsLink);
  form.CheckSession_Button_Click();
  form.CancelSession_Button_Click();
}

// `instant`, or each reply after the time it took when recorded (a few milliseconds here).
std::unique_ptr<SandboxProcess> Replaying(const std::string& har, bool instant = true) {
  std::string error;
  SandboxProcess::Options options;
  options.extraArgs = {"--replay", har};
  if (instant) options.extraArgs.insert(options.extraArgs.end(), {"--replay-timing", "instant"});
  auto sandbox = SandboxProcess::Start(options, &error);
  EXPECT_NE(sandbox, nullptr) << error;
  return sandbox;
}

// The differences the replaying sandbox logged, oldest first.
Strings Differences(const SandboxProcess& sandbox) {
  const auto doc = nlohmann::json::parse(sandbox.Get("/requests.json"), nullptr, false);
  Strings found;
  if (!doc.is_object()) return {"(no /requests.json)"};
  for (const auto& entry : doc["requests"]) {
    if (entry.contains("difference")) found.insert(found.begin(), entry["difference"]);
  }
  return found;
}

class ReplayRoundTripTest : public ::testing::Test {
 protected:
  // Records the round with paydemo_object against a fresh sandbox, the payer paying while the
  // loop waits.
  void SetUp() override {
    const std::string stem =
        ::testing::TempDir() + "replay_round_trip_" + std::to_string(::getpid());
    harPath = stem + ".har";
    sandboxHarPath = stem + "_sandbox.har";
    std::remove(harPath.c_str());
    std::string error;
    auto sandbox = SandboxProcess::Start(&error);
    ASSERT_NE(sandbox, nullptr) << error;
    const Settings settings = SettingsOf(*sandbox);
    auto har = HarLog::Open(
        harPath, {settings.account.password, AnsiCodePage::Default(), "paydemo_object"}, &error);
    ASSERT_TRUE(har) << error;
    recorded.texts[TextBoxId::Phone] = "5551234";
    recorded.AtWait(1, [&] {
      std::string payError;
      EXPECT_NE(
          sandbox->Pay(recorded.captions[LabelId::ID], SandboxProcess::kApprovingCard, &payError),
          "")
          << payError;
    });
    auto form = ObjectForm(recorded, settings,
                           MakeFormPoster(CurlTransportFactory({settings.ca_file}, true), har));
    PayByTextThenCheckAndCancel(*form);
    ASSERT_FALSE(recorded.captions[LabelId::ID].empty());
    // The sandbox's own log of the same round, as its view gives it for download.
    std::ofstream(sandboxHarPath) << sandbox->Get("/requests.har");
    ASSERT_EQ(recorded.messages.size(), 3u);  // the link sent, the check, the cancel
    ASSERT_EQ(recorded.messages[0].rfind("sendsession result=Success\r\n", 0), 0u)
        << recorded.messages[0];

    std::ifstream in(harPath);
    std::stringstream text;
    text << in.rdbuf();
    recording = nlohmann::json::parse(text.str(), nullptr, false);
    ASSERT_TRUE(recording.is_object());
  }
  void TearDown() override {
    std::remove(harPath.c_str());
    std::remove(sandboxHarPath.c_str());
  }

  // The reply text of each recorded exchange with `path` in its URL, in order.
  Strings RecordedReplies(const std::string& path) const {
    Strings replies;
    for (const auto& entry : recording["log"]["entries"]) {
      if (entry["request"]["url"].get<std::string>().ends_with(path)) {
        replies.push_back(entry["response"]["content"]["text"]);
      }
    }
    return replies;
  }

  std::string harPath, sandboxHarPath;
  ScriptedWindow recorded;
  nlohmann::json recording;
};

TEST_F(ReplayRoundTripTest, BothProgramsSeeWhatWasRecorded) {
  // The recording: a create, the SMS link, the loop's checks until the payment, the button's
  // check and the cancel.
  const Strings checks = RecordedReplies("/soft/checksession.asp");
  ASSERT_EQ(RecordedReplies("/soft/createsession.asp").size(), 1u);
  ASSERT_EQ(checks.size(), 3u);
  ASSERT_NE(checks[0].find("<response>TIMEOUT</response>"), std::string::npos) << checks[0];

  for (const std::string* file : {&harPath, &sandboxHarPath}) {
    SCOPED_TRACE("paydemo_object replaying " + *file);
    auto sandbox = Replaying(*file);
    ASSERT_NE(sandbox, nullptr);
    ScriptedWindow window;
    window.texts[TextBoxId::Phone] = "5551234";
    const Settings settings = SettingsOf(*sandbox);
    PayByTextThenCheckAndCancel(
        *ObjectForm(window, settings, MakeFormPoster(CurlTransportFactory({settings.ca_file}))));
    EXPECT_EQ(window.messages, recorded.messages);
    EXPECT_EQ(window.captions, recorded.captions);
    EXPECT_EQ(window.waits, recorded.waits);
    EXPECT_EQ(Differences(*sandbox), Strings{});
  }
  {
    SCOPED_TRACE("paydemo_direct, recorded timing");
    auto sandbox = Replaying(harPath, /*instant=*/false);
    ASSERT_NE(sandbox, nullptr);
    ScriptedWindow window;
    window.texts[TextBoxId::Phone] = "5551234";
    PayByTextThenCheckAndCancel(*DirectForm(window, SettingsOf(*sandbox)));
    EXPECT_EQ(Differences(*sandbox), Strings{});
    EXPECT_EQ(window.captions[LabelId::ID], recorded.captions[LabelId::ID]);
    EXPECT_EQ(window.captions[LabelId::ApprovedText], "Approved");
    EXPECT_EQ(window.captions[LabelId::CompletedText], "yes");
    EXPECT_EQ(window.waits, recorded.waits);
    // Its own texts, with the replies as recorded: the SMS link's result and description, the
    // loop's last check, the cancel's.
    ASSERT_GE(window.messages.size(), 3u);
    const std::string& sent = recorded.messages[0];
    const std::string result = sent.substr(0, sent.find("\r\n", sent.find("\r\n") + 2) + 2);
    EXPECT_EQ(window.messages[0].rfind(result, 0), 0u) << window.messages[0];
    EXPECT_EQ(window.messages[1], "ret=" + checks[1]);
    EXPECT_EQ(window.messages.back(), recorded.messages.back());
  }
}

TEST_F(ReplayRoundTripTest, ARequestThatDiffersIsToldHow) {
  auto sandbox = Replaying(harPath);
  ASSERT_NE(sandbox, nullptr);
  ScriptedWindow window;
  window.texts[TextBoxId::Phone] = "5551234";
  window.texts[TextBoxId::Amount] = "2.00";
  auto form = DirectForm(window, SettingsOf(*sandbox));
  form->Form_Load();
  form->StartPayment(DeliveryMode::SmsLink);

  ASSERT_EQ(window.messages.size(), 1u);
  EXPECT_NE(window.messages[0].find("field amount: recorded 1%2E00, got 2%2E00"), std::string::npos)
      << window.messages[0];
  EXPECT_EQ(window.captions[LabelId::ID], "");
  EXPECT_EQ(Differences(*sandbox), Strings{"field amount: recorded 1%2E00, got 2%2E00"});
  // The replaying sandbox's own log, as a file for the developer tools, carries it too.
  const std::string logged = harPath + ".log.har";
  std::ofstream(logged) << sandbox->Get("/requests.har");
  EXPECT_EQ(testing::HarValidatorComplaint(logged), "");
  EXPECT_NE(testing::ReadWholeFile(logged).find(
                R"("_notInRecording":"field amount: recorded 1%2E00, got 2%2E00")"),
            std::string::npos);
  std::remove(logged.c_str());
  const std::string page = sandbox->Get("/requests");
  EXPECT_NE(page.find("replaying " + harPath), std::string::npos);
  EXPECT_NE(page.find("<th>Not in the recording</th><td class=\"long\">field amount: recorded "
                      "1%2E00, got 2%2E00</td>"),
            std::string::npos)
      << page;
}

}  // namespace
}  // namespace paydemo
