// Both programs pay through a recording sandbox in front of another sandbox (the service, with a
// CA of its own): each sees what it sees against the service directly, and the recording sandbox's
// saved /requests.har replays to each program the same messages again.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "core/ansi_code_page.h"
#include "core/form_poster.h"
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

Settings SettingsOf(const SandboxProcess& sandbox) {
  SettingsOrError loaded = LoadSettings(sandbox.settingsPath());
  EXPECT_TRUE(loaded.settings) << loaded.error;
  return loaded.settings ? *loaded.settings : Settings{};
}

using MakeForm = std::function<std::unique_ptr<Form1Events>(PosWindow&, const Settings&)>;

std::unique_ptr<Form1Events> ObjectForm(PosWindow& window, const Settings& s) {
  return std::make_unique<object::Form1>(window, MakeFormPoster(CurlTransportFactory({s.ca_file})),
                                         s.base_url, s.account, AnsiCodePage::Default());
}

std::unique_ptr<Form1Events> DirectForm(PosWindow& window, const Settings& s) {
  return std::make_unique<direct::Form1>(window, MakeFormPoster(CurlTransportFactory({s.ca_file})),
                                         ServiceEndpoints::FromBaseURL(s.base_url),
                                         AnsiCodePage::Default(),
                                         direct::DirectAccount::FromCredentials(s.account));
}

// What the operator saw, with what each payment draws anew (the session's ID, the gateway's
// number, the authorisation code, the invoice) in a word.
struct Seen {
  std::vector<std::string> messages;
  std::map<LabelId, std::string> captions;
};

// The operator's round against the sandbox whose settings are `via`: a link by SMS, the monitor
// loop until `payer` pays (on the service, where the session lives), the CheckSession button,
// then the CancelSession button.
Seen Round(const MakeForm& make, const SandboxProcess& via, const SandboxProcess* payer) {
  ScriptedWindow window;
  window.texts[TextBoxId::Phone] = "5551234";
  if (payer) {
    window.AtWait(1, [&] {
      std::string error;
      EXPECT_NE(
          payer->PayByScript(window.captions[LabelId::ID], SandboxProcess::kApprovingCard, &error),
          "")
          << error;
    });
  }
  auto form = make(window, SettingsOf(via));
  form->Form_Load();
  form->StartPayment(DeliveryMode::SmsLink);
  form->CheckSession_Button_Click();
  form->CancelSession_Button_Click();
  Seen seen{window.messages, {}};
  const std::string id = window.captions[LabelId::ID];
  EXPECT_FALSE(id.empty());
  for (auto& [label, caption] : window.captions) {
    seen.captions[label] = caption == id ? "<ID>" : caption;
  }
  for (std::string& m : seen.messages) {
    for (auto at = m.find(id); !id.empty() && at != std::string::npos; at = m.find(id)) {
      m.replace(at, id.size(), "<ID>");
    }
    static const std::regex drawn("<(gateid|authcode|invoiceno)>[^<]*</");
    m = std::regex_replace(m, drawn, "<$1>*</");
  }
  return seen;
}

TEST(RecordingRoundTripTest, BothProgramsSeeTheServiceThroughTheProxyAndInItsReplay) {
  const struct {
    const char* name;
    MakeForm make;
  } programs[] = {{"paydemo_object", ObjectForm}, {"paydemo_direct", DirectForm}};
  for (const auto& program : programs) {
    SCOPED_TRACE(program.name);
    std::string error;
    auto service = SandboxProcess::Start(&error);
    ASSERT_NE(service, nullptr) << error;
    SandboxProcess::Options recording;
    recording.extraArgs = {"--record-from",   service->baseUrl(), "--record-ca",
                           service->caFile(), "--settings",       service->settingsPath()};
    auto proxy = SandboxProcess::Start(recording, &error);
    ASSERT_NE(proxy, nullptr) << error;

    const Seen direct = Round(program.make, *service, service.get());
    ASSERT_FALSE(direct.messages.empty());
    const Seen proxied = Round(program.make, *proxy, service.get());
    EXPECT_EQ(proxied.messages, direct.messages);
    EXPECT_EQ(proxied.captions, direct.captions);

    const std::string har =
        ::testing::TempDir() + "recording_round_trip_" + std::to_string(::getpid()) + ".har";
    std::ofstream(har) << proxy->Get("/requests.har");
    ASSERT_TRUE(testing::CheckHarFile(har, service->credentials().password).is_object());
    SandboxProcess::Options replay;
    replay.extraArgs = {"--replay", har, "--replay-timing", "instant"};
    auto replaying = SandboxProcess::Start(replay, &error);
    std::remove(har.c_str());
    ASSERT_NE(replaying, nullptr) << error;
    const Seen replayed = Round(program.make, *replaying, nullptr);
    EXPECT_EQ(replayed.messages, proxied.messages);
    EXPECT_EQ(replayed.captions, proxied.captions);
  }
}

}  // namespace
}  // namespace paydemo
