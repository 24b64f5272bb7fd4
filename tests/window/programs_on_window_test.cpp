// Each program's Form1 on the real Qt window (offscreen), posting into a recorder: what the
// operator's keys and clicks make the programs send.

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <memory>
#include <string>

#include "core/settings.h"
#include "direct/program.h"
#include "object/program.h"
#include "tests/support/recording_poster.h"
#include "window/qt_pos_window.h"

namespace paydemo {
namespace {

const PosProgram& ProgramNamed(const std::string& name) {
  return name == "paydemo_direct" ? direct::Program() : object::Program();
}

class ProgramOnWindowTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    const PosProgram& program = ProgramNamed(GetParam());
    window_ =
        std::make_unique<QtPosWindow>(QString::fromUtf8(program.name), program.clientHeightTwips);
    Settings settings;
    settings.base_url = "https://127.0.0.1:8443";
    settings.account = {1032, 228226448, 74, "123456"};
    server_.responder = [](const testing::PostCall&) {
      return testing::Body(
          "<reply><response>Success</response><description></description><datablock>"
          "<completed>no</completed></datablock></reply>");
    };
    form_ = program.makeForm(*window_, settings, server_.poster());
    ASSERT_NE(form_, nullptr);
    window_->SetEvents(form_.get());
    window_->Form().show();
    form_->Form_Load();
    window_->EnableButton(ButtonId::CheckSession_Button);
    window_->Form().activateWindow();
    // Every "Not complete yet..." box is closed as soon as it shows.
    QObject::connect(&closer_, &QTimer::timeout, [this] {
      if (QMessageBox* box = window_->OpenMessageBox()) box->accept();
    });
    closer_.start(5);
  }
  void TearDown() override {
    closer_.stop();
    window_->SetEvents(nullptr);
  }

  // Types `text` over Combo2's edit part with real key events.
  void TypeIntoCombo2(const char* text) {
    auto* combo = window_->Form().Control<QComboBox>(QStringLiteral("Combo2"));
    // The window is active again once the last box has gone.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window_->Form()));
    combo->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(combo->hasFocus());
    combo->lineEdit()->selectAll();
    QTest::keyClicks(QApplication::focusWidget(), text);
  }
  // The waitforcompleted field of the last request: the checks are the only requests here.
  std::string ClickCheckSessionAndReadTheChoice() {
    server_.calls.clear();
    QTest::mouseClick(window_->Form().Control<QPushButton>(QStringLiteral("CheckSession_Button")),
                      Qt::LeftButton);
    if (server_.calls.size() != 1) return "(" + std::to_string(server_.calls.size()) + " calls)";
    const std::string& body = server_.calls[0].body;
    const std::string key = "waitforcompleted=";
    const auto at = body.find(key);
    if (at == std::string::npos) return "(no field)";
    const auto end = body.find('&', at);
    return body.substr(at + key.size(), end == std::string::npos ? end : end - at - key.size());
  }

  testing::RecordingPoster server_;
  std::unique_ptr<QtPosWindow> window_;
  std::unique_ptr<Form1Events> form_;
  QTimer closer_;
};

TEST_P(ProgramOnWindowTest, CheckSessionSendsTheCombo2EntryPickedNotTheTextTyped) {
  const std::string kept = "(Dont' return intermediate decline information)";

  TypeIntoCombo2("No");
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  EXPECT_EQ(window_->Caption(LabelId::Label14), kept);
  EXPECT_EQ(ClickCheckSessionAndReadTheChoice(), "Yes") << "typed, then Tab";

  TypeIntoCombo2("No");  // the click itself takes the focus from the box
  EXPECT_EQ(ClickCheckSessionAndReadTheChoice(), "Yes") << "typed, then the click";
  EXPECT_EQ(window_->Caption(LabelId::Label14), kept);

  TypeIntoCombo2("Yes");
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Down);  // a pick
  EXPECT_EQ(window_->Caption(LabelId::Label14), "(Return each decline as it happens)");
  EXPECT_EQ(ClickCheckSessionAndReadTheChoice(), "No") << "picked with the arrow key";
}

INSTANTIATE_TEST_SUITE_P(BothPrograms, ProgramOnWindowTest,
                         ::testing::Values("paydemo_direct", "paydemo_object"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace paydemo
