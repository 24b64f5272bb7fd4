// The sandbox's pages as a person uses them, in a real browser engine (Qt WebEngine, offscreen):
// every form filled in and sent with its own button, every paging link followed. The browser
// sends what it sends (Origin, Sec-Fetch-Site, the form's encoding), which no hand-made request
// stands in for; and whatever the page makes the engine say on its console (a script error, a
// resource the page's security policy refused) fails the test.

#include <gtest/gtest.h>
#include <unistd.h>

#include <QDate>
#include <QEventLoop>
#include <QFile>
#include <QGuiApplication>
#include <QSslCertificate>
#include <QTimer>
#include <QWebEngineCertificateError>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "core/certificate_trust.h"
#include "core/form_poster.h"
#include "core/post_form.h"
#include "core/reply_reader.h"
#include "core/service_protocol.h"
#include "tests/support/sandbox_process.h"

namespace paydemo {
namespace {

using testing::SandboxProcess;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A page that trusts the sandbox's CA for its own host only, as the programs' embedded browser
// does, and keeps every console message.
class SandboxPage : public QWebEnginePage {
 public:
  SandboxPage(QWebEngineProfile* profile, std::string caPem)
      : QWebEnginePage(profile), caPem_(std::move(caPem)) {
    connect(this, &QWebEnginePage::certificateError, this,
            [this](const QWebEngineCertificateError& error) {
              QWebEngineCertificateError decision = error;
              std::vector<std::string> chain;
              for (const QSslCertificate& c : decision.certificateChain()) {
                chain.push_back(c.toDer().toStdString());
              }
              if (ChainsToCa(chain, caPem_, decision.url().host().toStdString())) {
                decision.acceptCertificate();
              } else {
                decision.rejectCertificate();
              }
            });
  }

  std::vector<std::string> console;

 protected:
  void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel, const QString& message, int line,
                                const QString& source) override {
    console.push_back(source.toStdString() + ":" + std::to_string(line) + ": " +
                      message.toStdString());
  }

 private:
  std::string caPem_;
};

class PagesInABrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    sandbox = SandboxProcess::Start(&error);
    ASSERT_NE(sandbox, nullptr) << error;
    token = ReadFile(sandbox->stateDir() + "/control-token");
    while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
    ASSERT_FALSE(token.empty());
    profile = std::make_unique<QWebEngineProfile>();  // off the record
    page = std::make_unique<SandboxPage>(profile.get(), ReadFile(sandbox->caFile()));
  }

  void TearDown() override {
    if (page) {
      EXPECT_TRUE(page->console.empty()) << Joined(page->console);
    }
    page.reset();  // before its profile
    profile.reset();
  }

  static std::string Joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
  }

  // Waits for the next page to finish loading; false when none did within 20 s. An answer
  // with an error status loads too, but WebEngine reports it as failed: `lastLoadOk`.
  bool AwaitLoad(const std::function<void()>& start) {
    QEventLoop loop;
    bool& ok = lastLoadOk;
    bool done = false;
    ok = false;
    const auto finished =
        QObject::connect(page.get(), &QWebEnginePage::loadFinished, [&](bool loaded) {
          ok = loaded;
          done = true;
          loop.quit();
        });
    QTimer::singleShot(20000, &loop, &QEventLoop::quit);
    start();
    if (!done) loop.exec();
    QObject::disconnect(finished);
    // Whatever a page marks hidden stays off the screen, whatever its own style says.
    if (done) {
      EXPECT_EQ(Text("[...document.querySelectorAll('[hidden],input[type=hidden]')]"
                     ".filter(e=>e.getClientRects().length>0).map(e=>e.outerHTML).join(' ')"),
                "")
          << "shown on " << page->url().toString().toStdString();
    }
    return done;
  }

  bool Open(const std::string& path) {
    return AwaitLoad(
               [&] { page->load(QUrl(QString::fromStdString(sandbox->baseUrl() + path))); }) &&
           lastLoadOk;
  }

  QVariant Js(const std::string& script) {
    QEventLoop loop;
    QVariant result;
    bool done = false;
    page->runJavaScript(QString::fromStdString(script), [&](const QVariant& r) {
      result = r;
      done = true;
      loop.quit();
    });
    QTimer::singleShot(10000, &loop, &QEventLoop::quit);
    if (!done) loop.exec();
    return result;
  }

  std::string Text(const std::string& script) { return Js(script).toString().toStdString(); }
  std::string Body() { return Text("document.body.innerText"); }
  std::string Title() { return page->title().toStdString(); }
  std::string Path() { return page->url().path().toStdString(); }

  // Clicks the element of `tag` whose text is `text`, once `prepare` (script run with the
  // element as `e`) has said "ok"; true once the answer has loaded. The click comes after the
  // script has answered, so that the load it starts is the one waited for.
  bool Click(const char* tag, const std::string& text, const std::string& prepare = "") {
    const std::string script = std::string("(function(){const e=[...document.querySelectorAll('") +
                               tag + "')].find(x=>x.textContent===" + nlohmann::json(text).dump() +
                               ");if(!e)return 'not found';" + prepare +
                               "setTimeout(()=>e.click(),0);return 'ok';})()";
    std::string said;
    const bool loaded = AwaitLoad([&] { said = Text(script); });
    EXPECT_EQ(said, "ok") << text;
    return loaded && said == "ok";
  }

  // Types into the fields of the form that holds `button` (by id or name: value), then presses
  // the button, as a person would.
  bool Fill(const std::string& button, const nlohmann::json& fields) {
    return Click("button", button,
                 "const v=" + fields.dump() +
                     ";for(const k in v){const f=e.form.querySelector('#'+CSS.escape(k))||"
                     "e.form.elements[k];if(!f)return 'no field '+k;f.value=v[k];}");
  }

  bool Follow(const std::string& linkText) { return Click("a", linkText); }

  nlohmann::json Json(const std::string& path) {
    const std::string body = sandbox->Get(path);
    return nlohmann::json::parse(body.empty() ? "null" : body);
  }

  std::string CreateSession(const std::string& amount = "12.34") {
    const auto& a = sandbox->credentials();
    const auto post = MakeFormPoster(CurlTransportFactory(TlsOptions{sandbox->caFile()}));
    const auto reply =
        post(sandbox->baseUrl() + std::string(kCreateSessionPath),
             DirectCreateSessionBody(
                 {std::to_string(a.clientid), std::to_string(a.siteid), std::to_string(a.priceid),
                  a.password, "Simple", "SALE", amount, "7"},
                 AnsiCodePage::Default()),
             30);
    ReplyReader reader;
    return reader.Load(reply) ? reader.NodeText(ServiceReply::sessionid) : "";
  }

  std::unique_ptr<SandboxProcess> sandbox;
  bool lastLoadOk = false;
  std::string token;
  std::unique_ptr<QWebEngineProfile> profile;
  std::unique_ptr<SandboxPage> page;
};

TEST_F(PagesInABrowserTest, ScenarioFormsArmDisarmAndMoveTheClock) {
  ASSERT_TRUE(Open("/"));
  ASSERT_TRUE(Follow("Arm a failure scenario or move the clock"));
  EXPECT_EQ(Path(), "/scenarios");

  ASSERT_TRUE(Fill("Arm", {{"f_fault", "http_503"},
                           {"f_operation", "checksession"},
                           {"f_count", "2"},
                           {"password_arm", token}}));
  EXPECT_EQ(Path(), "/scenarios");
  EXPECT_NE(Body().find("Armed now (1)"), std::string::npos) << Body();
  auto armed = Json("/control/scenarios");
  ASSERT_EQ(armed["scenarios"].size(), 1u) << armed;
  EXPECT_EQ(armed["scenarios"][0]["fault"], "http_503");
  EXPECT_EQ(armed["scenarios"][0]["operation"], "checksession");

  // A delay by chance, for one address, with its time drawn from a range and a seed.
  ASSERT_TRUE(Fill("Arm", {{"f_fault", "delay"},
                           {"f_from", "127.0.0.5"},
                           {"f_seconds", "1"},
                           {"f_seconds_max", "3"},
                           {"f_probability", "0.25"},
                           {"f_seed", "42"},
                           {"password_arm", token}}));
  armed = Json("/control/scenarios");
  ASSERT_EQ(armed["scenarios"].size(), 2u) << armed;
  EXPECT_EQ(armed["scenarios"][1]["from"], "127.0.0.5");
  EXPECT_EQ(armed["scenarios"][1]["seconds_max"], 3);
  EXPECT_EQ(armed["scenarios"][1]["probability"], 0.25);
  EXPECT_EQ(armed["scenarios"][1]["seed"], 42);
  EXPECT_NE(Body().find("1 to 3"), std::string::npos) << Body();
  // A chance that is no chance is refused, saying why.
  ASSERT_TRUE(
      Fill("Arm", {{"f_fault", "http_500"}, {"f_probability", "2"}, {"password_arm", token}}));
  EXPECT_FALSE(lastLoadOk);  // 400
  EXPECT_NE(Body().find("probability must be more than 0 and at most 1"), std::string::npos)
      << Body();

  // The demo password does as well as the token; a wrong one is told and changes nothing.
  ASSERT_TRUE(Fill("Advance the clock",
                   {{"f_minutes", "5"}, {"password_clock", sandbox->credentials().password}}));
  EXPECT_EQ(Json("/control/scenarios")["clock_offset_minutes"], 5);
  // The clock's field offers a minute, and says what an hour does.
  EXPECT_EQ(Text("document.getElementById('f_minutes').value"), "1");
  EXPECT_NE(Body().find("or more expires every session open now"), std::string::npos) << Body();

  // An hour or more would expire every session: the page asks first, and only the confirmation
  // moves the clock.
  const std::string open = CreateSession();
  ASSERT_FALSE(open.empty());
  ASSERT_TRUE(Fill("Advance the clock", {{"f_minutes", "60"}, {"password_clock", token}}));
  EXPECT_NE(Body().find("each one open now expires at once"), std::string::npos) << Body();
  EXPECT_EQ(Json("/control/scenarios")["clock_offset_minutes"], 5);
  EXPECT_EQ(Json("/dashboard.json")["total_sessions"], 1);
  ASSERT_TRUE(Fill("Advance the clock by 60 minutes and expire every session",
                   {{"password_confirm", token}}));
  EXPECT_EQ(Path(), "/scenarios");
  EXPECT_EQ(Json("/control/scenarios")["clock_offset_minutes"], 65);
  EXPECT_EQ(Json("/dashboard.json")["total_sessions"], 0);
  ASSERT_TRUE(Fill("Freeze the clock", {{"password_clock_freeze", token}}));
  EXPECT_EQ(Json("/control/clock")["frozen"], true);
  EXPECT_NE(Body().find("frozen at"), std::string::npos) << Body();
  ASSERT_TRUE(Fill("Set the clock", {{"f_set_minutes", "0"}, {"password_clock_set", token}}));
  EXPECT_EQ(Json("/control/clock")["clock_offset_ms"], 0);
  ASSERT_TRUE(Fill("Unfreeze the clock", {{"password_clock_freeze", token}}));
  EXPECT_EQ(Json("/control/clock")["frozen"], false);
  ASSERT_TRUE(Fill("Disarm every scenario", {{"password_clear", "wrong"}}));
  EXPECT_FALSE(lastLoadOk);  // 401
  EXPECT_NE(Body().find("Wrong password or control token"), std::string::npos) << Body();
  EXPECT_EQ(Json("/control/scenarios")["scenarios"].size(), 2u);

  ASSERT_TRUE(Fill("Disarm every scenario", {{"password_clear", token}}));
  EXPECT_NE(Body().find("Armed now (0)"), std::string::npos) << Body();
  EXPECT_TRUE(Json("/control/scenarios")["scenarios"].empty());
}

TEST_F(PagesInABrowserTest, PayerDeclinedTriesAgainAndPays) {
  const std::string id = CreateSession();
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(Open(std::string(kShowSessionPath) + "?sessionid=" + id));
  EXPECT_EQ(Title().rfind("Pay 12.34", 0), 0u) << Title();
  const std::string year = std::to_string(QDate::currentDate().year() + 2);
  const nlohmann::json card = {{"card_number", "4000 0000 0000 0002"},
                               {"exp_month", "12"},
                               {"exp_year", year},
                               {"cvv", "123"},
                               {"name_on_card", "Test Payer"}};
  ASSERT_TRUE(Fill("Pay 12.34", card));
  EXPECT_NE(Body().find("You may try again: 2 attempts left."), std::string::npos) << Body();
  // The page keeps what the payer typed but the security code.
  EXPECT_EQ(Text("document.getElementById('card_number').value"), "4000 0000 0000 0002");
  EXPECT_EQ(Text("document.getElementById('cvv').value"), "");
  EXPECT_EQ(Json("/dashboard.json")["sessions"][0]["state"], "declined");

  ASSERT_TRUE(Fill("Pay 12.34", {{"card_number", "4111 1111 1111 1111"}, {"cvv", "321"}}));
  EXPECT_EQ(Title().rfind("Payment approved", 0), 0u) << Title();
  const auto session = Json("/dashboard.json")["sessions"][0];
  EXPECT_EQ(session["state"], "approved");
  EXPECT_EQ(session["attempts"], 2);
  ASSERT_TRUE(Open(std::string(kShowSessionPath) + "?sessionid=" + id));
  EXPECT_EQ(Title().rfind("Session completed", 0), 0u) << Title();
  // The page of a session that is not there, as an old link gives it (404).
  ASSERT_TRUE(AwaitLoad([&] {
    page->load(QUrl(QString::fromStdString(sandbox->baseUrl() + std::string(kShowSessionPath) +
                                           "?sessionid=Gone")));
  }));
  EXPECT_EQ(Title().rfind("Unknown session", 0), 0u) << Title();
}

TEST_F(PagesInABrowserTest, DashboardAndRequestsPageThroughTheirEntries) {
  // One more session than a dashboard page holds, and so more requests than two log pages.
  for (int i = 0; i < 201; ++i) ASSERT_FALSE(CreateSession("1.00").empty()) << i;
  ASSERT_TRUE(Open("/"));
  ASSERT_TRUE(Follow("Older"));
  EXPECT_EQ(page->url().query().toStdString(), "page=2");
  EXPECT_EQ(Js("document.querySelectorAll('a[href*=\"showsession\"]').length").toInt(), 1);
  ASSERT_TRUE(Follow("Newer"));
  EXPECT_EQ(Js("document.querySelectorAll('a[href*=\"showsession\"]').length").toInt(), 200);

  ASSERT_TRUE(Follow("Requests"));
  EXPECT_EQ(Path(), "/requests");
  EXPECT_EQ(Js("document.querySelectorAll('details').length").toInt(), 100);
  ASSERT_TRUE(Follow("Older"));
  ASSERT_TRUE(Follow("Older"));
  EXPECT_EQ(page->url().query().toStdString(), "page=3");
  // An entry opens to its request and reply.
  EXPECT_EQ(Text("(function(){const d=document.querySelector('details');d.open=true;"
                 "return String(d.querySelector('pre')!==null&&d.open);})()"),
            "true");
}

}  // namespace
}  // namespace paydemo

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  // Chromium's own sandbox cannot start as root.
  if (::geteuid() == 0) setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QGuiApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
