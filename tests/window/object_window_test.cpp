// paydemo_object in its real window (offscreen), wired as its main wires it, against a scripted
// HTTPS service on loopback: what the operator is told about a later session once an earlier
// one has completed, about a "Success" that names no session, and about a check that asks the
// service to hold its answer.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/settings.h"
#include "object/form1.h"
#include "object/program.h"
#include "tests/support/tls_test_server.h"
#include "window/browser_panel.h"
#include "window/program_window.h"

namespace paydemo {
namespace {

using ::testing::ElementsAre;
using testing::ScriptedReply;
using ::testing::StartsWith;
using testing::TlsTestServer;

constexpr const char* kCreate = "/soft/createsession.asp";
constexpr const char* kSend = "/soft/sendsession.asp";
constexpr const char* kCheck = "/soft/checksession.asp";

ScriptedReply Xml(const std::string& response, const std::string& description,
                  const std::string& datablock = "") {
  return {.body = "<?xml version=\"1.0\"?><reply><response>" + response +
                  "</response><description>" + description + "</description>" + datablock +
                  "</reply>"};
}
ScriptedReply Created(const std::string& id) {
  return Xml("Success", "", "<datablock><sessionid>" + id + "</sessionid></datablock>");
}
// A check of a paid session, with the card details the next session must not inherit.
ScriptedReply Paid() {
  return Xml("Success", "",
             "<datablock><completed>yes</completed><approved>Y</approved><authcode>A1B2C3"
             "</authcode><transtype>SALE</transtype><keyed>N</keyed><corporatecardindicator>N"
             "</corporatecardindicator><invoiceno>77</invoiceno><declinestr></declinestr>"
             "</datablock>");
}
// The service held the check and the payer did not finish: no datablock, so nothing is read.
ScriptedReply Unpaid() { return Xml("TIMEOUT", "The payer has not finished yet"); }
ScriptedReply Unavailable() {
  return {.status = 503, .body = "<html><body>Service unavailable", .contentType = "text/html"};
}

const std::string kPaidBox = "Session Complete\nreplytext=Success\nApproved=Y\nDecline Reason=";

// One run of the program: the scripted service, the window and the operator who reads and
// closes every box as soon as it shows.
class Terminal {
 public:
  Terminal() {
    std::string error;
    server = TlsTestServer::Start({"localhost"}, {"127.0.0.1"}, &error);
    if (!server) {
      ADD_FAILURE() << error;
      return;
    }
    server->SetReplyFor(kSend, Xml("Success", "Link sent"));
    Settings settings;
    settings.base_url = server->baseUrl();
    settings.ca_file = server->caFile();
    settings.account = {1032, 228226448, 74, "123456"};
    program = std::make_unique<ProgramWindow>(object::Program(), settings);
    program->ShowAndLoad();
    QObject::connect(&closer_, &QTimer::timeout, [this] {
      if (QMessageBox* box = program->Window().OpenMessageBox(); box && box->isVisible()) {
        boxes_.push_back(box->text().toStdString());
        box->accept();
      }
    });
    closer_.start(10);
    Type("Phone", "5551234");
  }
  bool ready() const { return program != nullptr; }

  Form1Window& Form() { return program->Window().Form(); }
  object::SessionClass& Session() {
    return *dynamic_cast<object::Form1&>(*program->Form()).session();
  }
  void Type(const char* box, const QString& text) {
    auto* edit = Form().Control<QLineEdit>(box);
    ASSERT_NE(edit, nullptr) << box;
    QTest::mouseClick(edit, Qt::LeftButton);
    QTest::keyClick(edit, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(edit, text);
    EXPECT_EQ(edit->text(), text);
  }
  void Monitor(bool on) {
    auto* check1 = Form().Control<QCheckBox>("Check1");
    if (check1->isChecked() != on) QTest::mouseClick(check1, Qt::LeftButton);
    EXPECT_EQ(check1->isChecked(), on);
  }
  // The boxes that one click brought, in order.
  std::vector<std::string> Click(const char* button) {
    boxes_.clear();
    QTest::mouseClick(Form().Control<QPushButton>(button), Qt::LeftButton);
    return boxes_;
  }
  // The paths of the requests the service has received since the last call.
  std::vector<std::string> NewRequests() {
    std::vector<std::string> paths;
    const auto all = server->Requests();
    for (std::size_t i = seen_; i < all.size(); ++i) paths.push_back(all[i].path);
    seen_ = all.size();
    return paths;
  }

  std::unique_ptr<TlsTestServer> server;
  std::unique_ptr<ProgramWindow> program;

 private:
  QTimer closer_;
  std::vector<std::string> boxes_;
  std::size_t seen_ = 0;
};

// Session A is paid and its check says so; session B, started in each of the ways that used to
// keep A's answer, is not paid, and its check must not say "Session Complete".
TEST(ObjectWindowTest, ALaterSessionDoesNotInheritTheCompletionOfAnEarlierOne) {
  struct Case {
    const char* name;
    std::function<void(Terminal&)> startB;
    ScriptedReply checkB = Unpaid();
  };
  const Case cases[] = {
      {"the monitor off",
       [](Terminal& t) {
         t.server->SetReplyFor(kCreate, Created("B"));
         EXPECT_THAT(t.Click("Command2"), ElementsAre(StartsWith("sendsession result=Success")));
       }},
      {"WaitSeconds not a number",
       [](Terminal& t) {
         t.server->SetReplyFor(kCreate, Created("B"));
         t.Monitor(true);
         t.Type("WaitSeconds", "soon");
         EXPECT_THAT(t.Click("Command2"),
                     ElementsAre(StartsWith("sendsession result=Success"),
                                 StartsWith("WaitSeconds \"soon\" is not a number")));
         t.Monitor(false);
         t.Type("WaitSeconds", "30");
       }},
      {"a failed CreateSession",
       [](Terminal& t) {
         t.server->SetReplyFor(kCreate, Xml("FAIL", "Over limit"));
         EXPECT_THAT(t.Click("Command2"), ElementsAre("Could not create session: Over limit"));
       },
       Xml("Error", "Unknown session ID")},
      {"a check that fails",
       [](Terminal& t) {
         t.server->SetReplyFor(kCreate, Created("B"));
         EXPECT_THAT(t.Click("Command2"), ElementsAre(StartsWith("sendsession result=Success")));
       },
       Unavailable()},
      {"a failed check of the paid session itself", [](Terminal&) {}, Unavailable()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Terminal t;
    ASSERT_TRUE(t.ready());
    t.Monitor(false);
    t.server->SetReplyFor(kCreate, Created("A"));
    EXPECT_THAT(t.Click("Command2"), ElementsAre(StartsWith("sendsession result=Success")));
    t.server->SetReplyFor(kCheck, Paid());
    ASSERT_THAT(t.Click("CheckSession_Button"), ElementsAre(kPaidBox));

    c.startB(t);
    t.server->SetReplyFor(kCheck, c.checkB);
    EXPECT_THAT(t.Click("CheckSession_Button"), ElementsAre("Not complete yet..."));
    const object::SessionClass& session = t.Session();
    if (session.SessionID != "A") {
      // What is left of A's result once B is on.
      EXPECT_EQ(session.completed, "no");
      for (const std::string* member : {&session.transtype, &session.authcode, &session.keyed,
                                        &session.corporatecardindicator, &session.invoiceno}) {
        EXPECT_EQ(*member, "");
      }
    }
  }
}

// A reply that says "Success" but names no session ends the press of every delivery button at
// the failure box: no link sent, no browser, no check.
TEST(ObjectWindowTest, ASuccessWithoutASessionIdIsAFailedCreate) {
  Terminal t;
  ASSERT_TRUE(t.ready());
  t.Form().Browser().SetModulePaths({});  // offscreen: no WebEngine
  t.server->SetReplyFor(kCreate, Xml("Success", "Session made"));
  t.server->SetReplyFor(kCheck, Paid());
  t.Type("Email", "payer@example.com");
  t.Monitor(true);
  for (const char* button : {"Command1", "Command2", "Command3", "Command4"}) {
    SCOPED_TRACE(button);
    EXPECT_THAT(t.Click(button),
                ElementsAre("Could not create session: the service answered Success but sent no "
                            "session ID."));
    EXPECT_THAT(t.NewRequests(), ElementsAre(kCreate));
    EXPECT_EQ(t.program->Window().Caption(LabelId::ID), "");
    EXPECT_EQ(t.program->Window().Caption(LabelId::ApprovedText), "Posting");
    EXPECT_EQ(t.program->Window().Caption(LabelId::CompletedText), "no");
    EXPECT_FALSE(t.Form().Control<QPushButton>("CheckSession_Button")->isEnabled());
    EXPECT_FALSE(t.Form().Control<QPushButton>("CancelSession_Button")->isEnabled());
    // Never asked to show a page: the panel, which has no browser here, would say so instead.
    EXPECT_EQ(t.Form().Browser().findChild<QLabel*>(), nullptr);
  }
}

// The button asks the service to hold the check for WaitSeconds; an answer that comes within
// that wait is the one shown, not a time-out of the program's own.
TEST(ObjectWindowTest, TheCheckSessionButtonWaitsAsLongAsItAsksTheServiceTo) {
  Terminal t;
  ASSERT_TRUE(t.ready());
  t.Monitor(false);
  t.server->SetReplyFor(kCreate, Created("A"));
  EXPECT_THAT(t.Click("Command2"), ElementsAre(StartsWith("sendsession result=Success")));
  ASSERT_EQ(t.Form().Control<QLineEdit>("WaitSeconds")->text(), "30");
  ASSERT_EQ(t.program->Window().ComboSelectedItem(ComboId::Combo2), "Yes");
  ScriptedReply late = Paid();
  late.stallBeforeReply = std::chrono::seconds(25);  // past the margin alone, within the wait
  t.server->SetReplyFor(kCheck, late);

  const auto clicked = std::chrono::steady_clock::now();
  EXPECT_THAT(t.Click("CheckSession_Button"), ElementsAre(kPaidBox));
  EXPECT_GE(std::chrono::steady_clock::now() - clicked, std::chrono::seconds(25));
  EXPECT_EQ(t.Session().replytext, "Success") << t.Session().description;
}

}  // namespace
}  // namespace paydemo
