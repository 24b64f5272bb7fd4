// Both programs in their real window, wired as their main wires them, against a sandbox
// started for the test, driven as a person drives them: type the amount and the wait, click
// Command4, pay on the session page that loads inside the window, let the monitor loop find the
// payment, then click CheckSession and CancelSession and read their boxes. Every exchange is
// recorded in a HAR file, which must hold them all, in order, valid and without the password.
//
// With PAYDEMO_SCREENSHOT_DIR set, the window is also saved there as PROGRAM.png (idle) and
// PROGRAM_browser.png (the session page inside it); scripts/screenshots.sh makes docs/ so.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QGuiApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QPixmap>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include <unistd.h>

#include "core/har_log.h"
#include "core/settings.h"
#include "direct/program.h"
#include "object/program.h"
#include "tests/support/har_check.h"
#include "tests/support/painted_view.h"
#include "tests/support/sandbox_process.h"
#include "window/browser_panel.h"
#include "window/program_window.h"

namespace paydemo {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::SandboxProcess;
using ::testing::StartsWith;

// Everything the page and the programs do here takes seconds; the limits allow for a slow,
// shared machine and end a stuck run by closing the window, which ends every loop inside it.
constexpr auto kWholeRunLimit = std::chrono::seconds(150);

const char* const kPageSuffix = " \xE2\x80\x94 paydemo sandbox";

struct ProgramCase {
  const char* name;
  const PosProgram& (*program)();
  // What the boxes say, from the monitor loop finding the payment to the CancelSession button.
  std::vector<std::string> boxPrefixes;
};

void PrintTo(const ProgramCase& c, std::ostream* out) { *out << c.name; }

void SaveScreenshot(Form1Window& window, const char* name) {
  const char* dir = std::getenv("PAYDEMO_SCREENSHOT_DIR");
  if (!dir || !*dir) return;
  // Widgets paint into a grab at once; a page in the window shows only once composited.
  if (EmbeddedBrowser* browser = window.Browser().Browser();
      browser && browser->Widget()->isVisible()) {
    EXPECT_TRUE(testing::WaitUntilPainted(*browser->Widget()))
        << name << ": the page was never painted";
  }
  const QString path = QDir(QString::fromUtf8(dir)).filePath(QString::fromUtf8(name) + ".png");
  EXPECT_TRUE(window.grab().save(path)) << path.toStdString();
}

// Replaces the text of a box as a person does: click into it, select all, type.
void TypeInto(QLineEdit* box, const QString& text) {
  ASSERT_NE(box, nullptr);
  QTest::mouseClick(box, Qt::LeftButton);
  QTest::keyClick(box, Qt::Key_A, Qt::ControlModifier);
  QTest::keyClicks(box, text);
  EXPECT_EQ(box->text(), text);
}

// The payer's side and the operator's answers to boxes, run from the event loop while a click
// of the window is still being handled (the monitor loop and each box run inside it).
class Person : public QObject {
 public:
  // `screenshotName`: the picture of the window once the page is in it.
  Person(ProgramWindow& program, QString expectedTitle, std::string screenshotName)
      : program_(program),
        expectedTitle_(std::move(expectedTitle)),
        screenshotName_(std::move(screenshotName)) {
    connect(&tick_, &QTimer::timeout, this, [this] { Step(); });
    tick_.start(50);
    start_ = std::chrono::steady_clock::now();
  }

  std::vector<std::string> boxes;  // the texts of the boxes, in order, as shown
  QString pageTitle;               // the session page's title once it loaded
  QString paidTitle;               // the page's title after the payer paid
  bool timedOut = false;

 private:
  void Step() {
    if (std::chrono::steady_clock::now() - start_ > kWholeRunLimit) {
      timedOut = true;
      tick_.stop();
      program_.Window().Form().close();
      return;
    }
    if (QMessageBox* box = program_.Window().OpenMessageBox(); box && box->isVisible()) {
      boxes.push_back(box->text().toStdString());
      QTest::mouseClick(box->button(QMessageBox::Ok), Qt::LeftButton);
      return;
    }
    EmbeddedBrowser* browser = program_.Window().Form().Browser().Browser();
    if (!browser || browser->Title().isEmpty()) return;
    if (pageTitle.isEmpty() && browser->Title() == expectedTitle_) {
      pageTitle = browser->Title();
      SaveScreenshot(program_.Window().Form(), screenshotName_.c_str());
      // The page's own form and button, with the sandbox's approving test card.
      browser->RunJavaScript(
          "document.getElementById('card_number').value = '4111 1111 1111 1111';"
          "document.getElementById('exp_month').value = '12';"
          "document.getElementById('exp_year').value = String(new Date().getFullYear() + 3);"
          "document.getElementById('cvv').value = '123';"
          "document.getElementById('name_on_card').value = 'Test Payer';"
          "document.querySelector('form button[type=submit]').click(); true",
          [](const QVariant&) {});
    } else if (!pageTitle.isEmpty() && paidTitle.isEmpty() && browser->Title() != pageTitle &&
               browser->Title().endsWith(QString::fromUtf8(kPageSuffix))) {
      // While the next page loads, the browser may show its address as the title.
      paidTitle = browser->Title();
    }
  }

  ProgramWindow& program_;
  QString expectedTitle_;
  std::string screenshotName_;
  QTimer tick_;
  std::chrono::steady_clock::time_point start_;
};

class RealWindowTest : public ::testing::TestWithParam<ProgramCase> {};

TEST_P(RealWindowTest, PaysInTheEmbeddedBrowserAndAnswersTheButtons) {
  if (!qApp || QGuiApplication::platformName() != QLatin1String("xcb")) {
    GTEST_SKIP() << "needs an X display (scripts/test.sh brings Xvfb)";
  }
  const ProgramCase& c = GetParam();
  std::string error;
  auto sandbox = SandboxProcess::Start(&error);
  ASSERT_NE(sandbox, nullptr) << error;
  SettingsOrError loaded = LoadSettings(sandbox->settingsPath());
  ASSERT_TRUE(loaded.settings) << loaded.error;

  const std::string harPath =
      ::testing::TempDir() + "real_window_" + c.name + "_" + std::to_string(::getpid()) + ".har";
  std::remove(harPath.c_str());
  auto har = HarLog::Open(
      harPath, {loaded.settings->account.password, AnsiCodePage::Default(), c.name}, &error);
  ASSERT_TRUE(har) << error;

  ProgramWindow program(c.program(), *loaded.settings, har);
  Form1Window& form = program.Window().Form();
  program.ShowAndLoad();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
  SaveScreenshot(form, c.name);

  TypeInto(form.Control<QLineEdit>("Amount"), "2.50");
  TypeInto(form.Control<QLineEdit>("WaitSeconds"), "120");
  Person person(program, QString("Pay 2.50") + QString::fromUtf8(kPageSuffix),
                std::string(c.name) + "_browser");

  const auto clickStarted = std::chrono::steady_clock::now();
  QTest::mouseClick(form.Control<QPushButton>("Command4"), Qt::LeftButton);
  const auto loopTook = std::chrono::steady_clock::now() - clickStarted;
  ASSERT_FALSE(person.timedOut);
  // The monitor loop may see the payment before the browser has shown the page that follows it.
  EXPECT_TRUE(QTest::qWaitFor([&] { return !person.paidTitle.isEmpty(); }, 30000));
  EXPECT_EQ(person.pageTitle.toStdString(), "Pay 2.50" + std::string(kPageSuffix));
  EXPECT_EQ(person.paidTitle.toStdString(), "Payment approved" + std::string(kPageSuffix));
  // The loop ended on the payment, long before its 120 seconds were up.
  EXPECT_LT(loopTook, std::chrono::seconds(100));
  const std::string sessionId = program.Window().Caption(LabelId::ID);
  ASSERT_FALSE(sessionId.empty());

  for (const char* button : {"CheckSession_Button", "CancelSession_Button"}) {
    SCOPED_TRACE(button);
    QPushButton* control = form.Control<QPushButton>(button);
    ASSERT_TRUE(control && control->isEnabled());
    QTest::mouseClick(control, Qt::LeftButton);
  }
  EXPECT_FALSE(person.timedOut);
  ASSERT_EQ(person.boxes.size(), c.boxPrefixes.size()) << ::testing::PrintToString(person.boxes);
  for (std::size_t i = 0; i < c.boxPrefixes.size(); ++i) {
    EXPECT_THAT(person.boxes[i], StartsWith(c.boxPrefixes[i]));
  }
  EXPECT_EQ(program.Window().OpenMessageBox(), nullptr);
  EXPECT_TRUE(form.isVisible());

  const std::string dashboard = sandbox->Get("/dashboard.json");
  EXPECT_THAT(dashboard, HasSubstr("\"sessionid\":\"" + sessionId + "\""));
  EXPECT_THAT(dashboard, HasSubstr("\"amount\":\"2.50\""));
  EXPECT_THAT(dashboard, HasSubstr("\"state\":\"approved\""));

  // What went over the wire: the session made, the monitor's checks until the payment, the
  // button's check and the cancel, each with the reply the service gave.
  const nlohmann::json doc = testing::CheckHarFile(harPath, loaded.settings->account.password);
  ASSERT_TRUE(doc.is_object());
  std::vector<std::string> operations;
  for (const auto& entry : doc["log"]["entries"]) {
    const std::string url = entry["request"]["url"];
    operations.push_back(url.substr(url.rfind('/') + 1));
    EXPECT_EQ(entry["response"]["status"], 200) << url;
    EXPECT_THAT(entry["response"]["content"]["text"].get<std::string>(), HasSubstr("<reply>"));
  }
  ASSERT_GE(operations.size(), 4u);
  EXPECT_EQ(operations.front(), "createsession.asp");
  EXPECT_EQ(operations.back(), "cancelsession.asp");
  for (std::size_t i = 1; i + 1 < operations.size(); ++i) {
    EXPECT_EQ(operations[i], "checksession.asp") << i;
  }
  const auto& entries = doc["log"]["entries"];
  EXPECT_THAT(entries[0]["response"]["content"]["text"].get<std::string>(), HasSubstr(sessionId));
  EXPECT_THAT(entries[entries.size() - 2]["response"]["content"]["text"].get<std::string>(),
              HasSubstr("<completed>yes</completed>"));
  std::remove(harPath.c_str());

  // The sandbox's own log of the same run: the program's requests in the same order with the
  // same bodies and replies, between the payer's page and card form, and none of the secrets.
  const std::string sandboxHarPath = harPath + ".sandbox.har";
  {
    std::ofstream out(sandboxHarPath, std::ios::binary);
    out << sandbox->Get("/requests.har");
  }
  const nlohmann::json served =
      testing::CheckHarFile(sandboxHarPath, loaded.settings->account.password);
  const std::string servedText = testing::ReadWholeFile(sandboxHarPath);
  std::remove(sandboxHarPath.c_str());
  ASSERT_TRUE(served.is_object());
  for (const char* card : {"4111 1111 1111 1111", "4111111111111111", "4111+1111+1111+1111"}) {
    EXPECT_THAT(servedText, Not(HasSubstr(card)));
  }
  std::vector<const nlohmann::json*> programRequests;
  bool sawCardForm = false;
  for (const auto& entry : served["log"]["entries"]) {
    const std::string operation = entry["_operation"];
    if (operation == "PayerCardForm") {
      sawCardForm = true;
      for (const auto& p : entry["request"]["postData"]["params"]) {
        if (p["name"] == "cvv") {
          EXPECT_EQ(p["value"], "***");
        } else if (p["name"] == "card_number") {
          EXPECT_EQ(p["value"], "**** **** **** 1111");
        }
      }
    }
    if (operation.ends_with("Session") && operation != "ShowSession") {
      programRequests.push_back(&entry);
    }
  }
  EXPECT_TRUE(sawCardForm);
  ASSERT_EQ(programRequests.size(), entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(i);
    const nlohmann::json& sent = entries[i];
    const nlohmann::json& got = *programRequests[i];
    EXPECT_EQ(got["request"]["url"], sent["request"]["url"]);
    EXPECT_EQ(got["request"]["postData"]["text"], sent["request"]["postData"]["text"]);
    EXPECT_EQ(got["response"]["content"]["text"], sent["response"]["content"]["text"]);
  }
}

// ---------------------------------------------------------------------------------------------
// A CheckSession that the service holds until the payment completes, with the payer paying in
// the window meanwhile.

const char* const kPayScript =
    "document.getElementById('card_number').value = '4111 1111 1111 1111';"
    "document.getElementById('exp_month').value = '12';"
    "document.getElementById('exp_year').value = String(new Date().getFullYear() + 3);"
    "document.getElementById('cvv').value = '123';"
    "document.getElementById('name_on_card').value = 'Test Payer';"
    "document.querySelector('form button[type=submit]').click(); true";

// The sandbox's view of its sessions, from its dashboard.
nlohmann::json Sessions(const SandboxProcess& sandbox) {
  const nlohmann::json doc = nlohmann::json::parse(sandbox.Get("/dashboard.json"), nullptr, false);
  return doc.is_object() && doc.contains("sessions") ? doc["sessions"] : nlohmann::json::array();
}

// How many checks of the session the sandbox has seen arrive.
std::size_t ChecksSeen(const SandboxProcess& sandbox, const std::string& sessionId) {
  for (const auto& session : Sessions(sandbox)) {
    if (session.value("sessionid", "") == sessionId) return session["checks_ms"].size();
  }
  return 0;
}

struct HeldCheckCase {
  const char* name;
  const PosProgram& (*program)();
  const char* completionPrefix;  // the box that says the check saw the payment complete
};

void PrintTo(const HeldCheckCase& c, std::ostream* out) { *out << c.name; }

class HeldCheckTest : public ::testing::TestWithParam<HeldCheckCase> {
 protected:
  void SetUp() override {
    if (!qApp || QGuiApplication::platformName() != QLatin1String("xcb")) {
      GTEST_SKIP() << "needs an X display (scripts/test.sh brings Xvfb)";
    }
    std::string error;
    sandbox_ = SandboxProcess::Start(&error);
    ASSERT_NE(sandbox_, nullptr) << error;
    SettingsOrError loaded = LoadSettings(sandbox_->settingsPath());
    ASSERT_TRUE(loaded.settings) << loaded.error;
    program_ = std::make_unique<ProgramWindow>(GetParam().program(), *loaded.settings);
    program_->ShowAndLoad();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&Form()));

    // The session page in the window, and no monitor loop: the operator checks by hand.
    QTest::mouseClick(Form().Control<QCheckBox>("Check1"), Qt::LeftButton);
    ASSERT_FALSE(Form().Control<QCheckBox>("Check1")->isChecked());
    TypeInto(Form().Control<QLineEdit>("WaitSeconds"), "30");
    ASSERT_EQ(program_->Window().ComboSelectedItem(ComboId::Combo2), "Yes");
    QTest::mouseClick(Form().Control<QPushButton>("Command4"), Qt::LeftButton);
    sessionId_ = program_->Window().Caption(LabelId::ID);
    ASSERT_FALSE(sessionId_.empty());
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
          EmbeddedBrowser* browser = Form().Browser().Browser();
          return browser && browser->Title() == QString("Pay 1.00") + kPageSuffix;
        },
        30000));
  }

  Form1Window& Form() { return program_->Window().Form(); }

  // Clicks CheckSession and runs `whileHeld` from the event loop once the sandbox holds the
  // check; OK on every box. False when the check never got held.
  bool CheckWith(const std::function<void()>& whileHeld) {
    bool ran = false;
    QTimer tick;
    const auto start = std::chrono::steady_clock::now();
    QObject::connect(&tick, &QTimer::timeout, [&] {
      if (std::chrono::steady_clock::now() - start > kWholeRunLimit) {
        Form().close();
      } else if (QMessageBox* box = program_->Window().OpenMessageBox(); box && box->isVisible()) {
        boxes_.push_back(box->text().toStdString());
        QTest::mouseClick(box->button(QMessageBox::Ok), Qt::LeftButton);
      } else if (!ran && program_->Window().InBlockingCall() &&
                 ChecksSeen(*sandbox_, sessionId_) > 0) {
        ran = true;
        whileHeld();
      }
    });
    tick.start(50);
    QTest::mouseClick(Form().Control<QPushButton>("CheckSession_Button"), Qt::LeftButton);
    return ran;
  }

  std::unique_ptr<SandboxProcess> sandbox_;
  std::unique_ptr<ProgramWindow> program_;
  std::string sessionId_;
  std::vector<std::string> boxes_;
};

TEST_P(HeldCheckTest, ThePayerPaysInTheWindowWhileTheCheckWaitsForIt) {
  std::chrono::steady_clock::time_point paid;
  bool buttonsHeld = true;
  const auto clicked = std::chrono::steady_clock::now();
  ASSERT_TRUE(CheckWith([&] {
    // Form1's buttons start nothing meanwhile: no second session, no cancel, no box.
    for (const char* name :
         {"Command4", "Command1", "CancelSession_Button", "CheckSession_Button"}) {
      QTest::mouseClick(Form().Control<QPushButton>(name), Qt::LeftButton);
    }
    QCoreApplication::processEvents();
    buttonsHeld =
        program_->Window().OpenMessageBox() == nullptr && ChecksSeen(*sandbox_, sessionId_) == 1;
    paid = std::chrono::steady_clock::now();
    Form().Browser().Browser()->RunJavaScript(QString::fromLatin1(kPayScript),
                                              [](const QVariant&) {});
  }));
  const auto returned = std::chrono::steady_clock::now();
  std::printf("[ figure ] %s: from paying to the held check's answer: %.0f ms\n", GetParam().name,
              std::chrono::duration<double, std::milli>(returned - paid).count());
  EXPECT_TRUE(buttonsHeld);
  ASSERT_EQ(boxes_.size(), 1u) << ::testing::PrintToString(boxes_);
  EXPECT_THAT(boxes_[0], StartsWith(GetParam().completionPrefix));
  // The check answered on the payment, not at the end of its 30 seconds.
  EXPECT_LT(returned - paid, std::chrono::seconds(10));
  EXPECT_LT(returned - clicked, std::chrono::seconds(25));

  // No second session was made, and the check that saw the payment was the only one.
  const nlohmann::json sessions = Sessions(*sandbox_);
  ASSERT_EQ(sessions.size(), 1u) << sessions.dump();
  EXPECT_EQ(sessions[0].value("state", ""), "approved");
  EXPECT_EQ(sessions[0]["checks_ms"].size(), 1u);
}

TEST_P(HeldCheckTest, ClosingDuringTheHeldCheckEndsItAtOnce) {
  std::chrono::steady_clock::time_point closed;
  ASSERT_TRUE(CheckWith([&] {
    closed = std::chrono::steady_clock::now();
    Form().close();
  }));
  const auto took = std::chrono::steady_clock::now() - closed;
  std::printf("[ figure ] %s: from close to the end of the held check: %.0f ms\n", GetParam().name,
              std::chrono::duration<double, std::milli>(took).count());
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_TRUE(program_->Window().IsClosed());
  EXPECT_FALSE(program_->Window().InBlockingCall());
  EXPECT_TRUE(boxes_.empty()) << ::testing::PrintToString(boxes_);
}

INSTANTIATE_TEST_SUITE_P(
    BothPrograms, HeldCheckTest,
    ::testing::Values(HeldCheckCase{"paydemo_direct", &direct::Program, "ret="},
                      HeldCheckCase{"paydemo_object", &object::Program,
                                    "Session Complete\nreplytext=Success\nApproved=Y"}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    BothPrograms, RealWindowTest,
    ::testing::Values(
        // The direct program shows each reply that says the session is complete.
        ProgramCase{"paydemo_direct", &direct::Program, {"ret=", "ret=", "CancelSession result="}},
        ProgramCase{"paydemo_object",
                    &object::Program,
                    {"Session Complete\nreplytext=Success\nApproved=", "CancelSession result="}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace paydemo
