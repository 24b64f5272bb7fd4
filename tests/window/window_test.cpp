// The real Qt window on the offscreen platform: its controls, the shared handlers, the message
// box, the waits of the monitor loop and closing. WebEngine is never loaded here.

#include <gtest/gtest.h>
#include <time.h>

#include <QtGui/private/qguiapplication_p.h>
#include <QtGui/qpa/qplatformaccessibility.h>
#include <QtGui/qpa/qplatformintegration.h>
#include <QAbstractItemView>
#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>
#include <QTextLayout>
#include <QThread>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "window/browser_panel.h"
#include "window/desktop_opener.h"
#include "window/pos_program.h"
#include "window/qt_pos_window.h"
#include "window/window_bound_poster.h"
#include "window/wrapping_controls.h"

namespace paydemo {
namespace {

using namespace std::chrono_literals;

// Each handler appends one string to calls, so a test can check the order and the number of calls
// as well as their kind. StartPayment adds its mode as a number: with mode value 3 the entry reads
// "StartPayment 3".
class RecordingEvents : public Form1Events {
 public:
  std::vector<std::string> calls;
  // Runs inside StartPayment while the click that caused it is still being handled, which lets a
  // test throw, block or pause there. It may be empty and is tested before use.
  std::function<void()> onStart;
  void StartPayment(DeliveryMode mode) override {
    // Recorded before onStart runs, so a start whose handler throws still leaves its entry;
    // AFailingHandlerIsToldAndTheWindowGoesOn counts on that.
    calls.push_back("StartPayment " + std::to_string(static_cast<int>(mode)));
    if (onStart) onStart();
  }
  void CheckSession_Button_Click() override { calls.push_back("CheckSession"); }
  void CancelSession_Button_Click() override { calls.push_back("CancelSession"); }
};

// Runs `action` once the event loop next turns, i.e. inside the blocking call that follows.
void Soon(std::function<void()> action, int ms = 0) {
  // The timer belongs to qApp, so the action runs on the application's thread from whichever event
  // loop is turning by then, also a nested one. Callers capture locals by reference and must
  // therefore let a loop run it before those locals go out of scope.
  QTimer::singleShot(ms, qApp, std::move(action));
}

// Gives each test a fresh, visible window whose handlers lead to events_. The tests drive the real
// widgets with QTest and read the result through window_, or the other way round.
class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    window_ = std::make_unique<QtPosWindow>("paydemo_direct", 10020);
    window_->SetEvents(&events_);
    window_->Form().show();
  }
  void TearDown() override {
    // Override cursors form a stack shared by the whole application, so one left behind would leak
    // into the next test. The leak is reported first, then the stack is emptied entry by entry.
    if (QApplication::overrideCursor()) ADD_FAILURE() << "busy cursor left on";
    while (QApplication::overrideCursor()) QApplication::restoreOverrideCursor();
  }
  // Finds a control of the form by object name and type. A miss is recorded as a failure but null
  // is still returned, so a caller that must go on with the widget either asserts on it or relies
  // on the name being right.
  template <typename T>
  T* Control(const char* name) {
    T* widget = window_->Form().Control<T>(QString::fromLatin1(name));
    EXPECT_NE(widget, nullptr) << name;
    return widget;
  }

  // Declared before window_ and so destroyed after it: the window holds the address of this
  // recorder and must not outlive it.
  RecordingEvents events_;
  std::unique_ptr<QtPosWindow> window_;
};

// ---------------------------------------------------------------------------------------------
// The controls as the operator's panel lists them, in twips, against the real widgets.

struct Item {
  const char* text;
  // Expected as an int under Qt::UserRole of the list entry.
  int data;
};
// Where a control stands on the form, in twips (15 to a pixel).
struct Twips {
  int left, top, width, height;
};
// What one direct child of the form must look like at start. The defaults cover the usual case, an
// enabled control without list entries, so a row names these two fields only where it differs. The
// designated initializers must keep the order in which the fields are declared.
struct ControlRow {
  const char* name;
  // Compared with inherits(), so a subclass passes: a WrappingPushButton satisfies "QPushButton".
  const char* className;
  const char* text;
  Twips twips;
  bool enabled = true;
  std::vector<Item> items = {};
};

// Divides as floating point and rounds to the nearest pixel. A width of 732 twips is 48.8 and
// becomes 49, where integer division would give 48; a height of 288 is 19.2 and becomes 19.
int Px(int twips) { return static_cast<int>(std::lround(twips / 15.0)); }

// Built once on first use and handed out by reference. The start state, the two window sizes and
// the accessible names are all checked against these rows, so a control that is moved or renamed
// on the form is changed here once for all of them.
const std::vector<ControlRow>& ControlTable() {
  static const std::vector<ControlRow> rows = {
      {.name = "Label9",
       .className = "QLabel",
       .text = "Form to use:",
       .twips = {360, 360, 975, 255}},
      {.name = "Combo1",
       .className = "QComboBox",
       .text = "POS_demo_form1",
       .twips = {1320, 360, 2895, 315},
       .items =
           {{"(none)", 0}, {"POS_demo_form1", 1}, {"Simple", 2}, {"WholeFoods", 3}, {"Keypad", 0}}},
      {.name = "Label15",
       .className = "QLabel",
       .text = "(Select from list or type form name)",
       .twips = {1320, 720, 2775, 375}},
      {.name = "Label2", .className = "QLabel", .text = "Amount:", .twips = {480, 1080, 735, 255}},
      {.name = "Amount", .className = "QLineEdit", .text = "1.00", .twips = {1320, 1080, 732, 288}},
      {.name = "Check1",
       .className = "QCheckBox",
       .text = "Automatically start CheckSession to monitor the results of CreateSession",
       .twips = {1320, 1440, 2895, 495}},
      {.name = "Command4",
       .className = "QPushButton",
       .text = "CreateSession/ Browser Control",
       .twips = {360, 2280, 1455, 615}},
      {.name = "Label13",
       .className = "QLabel",
       .text = "Create a Session and show it in the Browser Control on the right",
       .twips = {2040, 2280, 2415, 615}},
      {.name = "Command1",
       .className = "QPushButton",
       .text = "CreateSession/ Start IE process",
       .twips = {360, 3120, 1452, 612}},
      {.name = "Label6",
       .className = "QLabel",
       .text = "Launch a browser with the URL so that the form can be filled.",
       .twips = {2040, 3240, 2295, 495}},
      {.name = "Command3",
       .className = "QPushButton",
       .text = "CreateSession/  Send link via Email",
       .twips = {360, 3960, 1452, 612}},
      {.name = "Label5",
       .className = "QLabel",
       .text = "Email Address:",
       .twips = {2040, 3960, 1815, 255}},
      {.name = "Email", .className = "QLineEdit", .text = "", .twips = {2040, 4200, 2652, 372}},
      {.name = "Command2",
       .className = "QPushButton",
       .text = "CreateSession/ Send link via SMS",
       .twips = {360, 4800, 1452, 612}},
      {.name = "Label4",
       .className = "QLabel",
       .text = "Mobile Phone:",
       .twips = {2040, 4800, 1215, 375}},
      {.name = "Phone", .className = "QLineEdit", .text = "", .twips = {2040, 5040, 1575, 372}},
      {.name = "Label10",
       .className = "QLabel",
       .text = "WaitSeconds:",
       .twips = {2280, 5880, 1095, 255}},
      {.name = "WaitSeconds",
       .className = "QLineEdit",
       .text = "30",
       .twips = {3360, 5880, 492, 288}},
      {.name = "CheckSession_Button",
       .className = "QPushButton",
       .text = "CheckSession Results",
       .twips = {360, 6120, 1455, 615},
       .enabled = false},
      {.name = "Label11",
       .className = "QLabel",
       .text = "WaitForComplete:",
       .twips = {2280, 6480, 1455, 255}},
      {.name = "Combo2",
       .className = "QComboBox",
       .text = "Yes",
       .twips = {3600, 6480, 732, 315},
       .items = {{"Yes", 1}, {"No", 0}}},
      {.name = "Label14",
       .className = "QLabel",
       .text = "(Dont' return intermediate decline information)",
       .twips = {2280, 6840, 1935, 375}},
      {.name = "CancelSession_Button",
       .className = "QPushButton",
       .text = "CancelSession",
       .twips = {360, 7560, 1455, 495},
       .enabled = false},
      {.name = "Label8",
       .className = "QLabel",
       .text = "Monitoring Status:",
       .twips = {360, 8520, 2295, 255}},
      {.name = "Label3", .className = "QLabel", .text = "ID:", .twips = {1080, 8880, 495, 255}},
      {.name = "ID", .className = "QLabel", .text = "", .twips = {1680, 8880, 2655, 255}},
      {.name = "Label1",
       .className = "QLabel",
       .text = "Approved?",
       .twips = {360, 9240, 855, 255}},
      {.name = "ApprovedText", .className = "QLabel", .text = "", .twips = {1320, 9240, 1815, 195}},
      {.name = "Label12",
       .className = "QLabel",
       .text = "Completed:",
       .twips = {360, 9600, 975, 375}},
      {.name = "CompletedText",
       .className = "QLabel",
       .text = "no",
       .twips = {1320, 9600, 1095, 255}},
      {.name = "Label7",
       .className = "QLabel",
       .text = "Browser Control",
       .twips = {8640, 120, 1695, 375}},
      {.name = "WebBrowser1", .className = "QFrame", .text = "", .twips = {4920, 480, 8775, 9255}},
  };
  return rows;
}

// The text as the operator sees it, whatever the kind of widget. qobject_cast gives null for a
// kind that does not match, so the casts are tried in turn; QAbstractButton covers both push
// buttons and check boxes. Anything else, such as the WebBrowser1 frame, yields an empty string,
// which is what its row holds.
QString WidgetText(QWidget* widget) {
  if (auto* label = qobject_cast<QLabel*>(widget)) return label->text();
  if (auto* combo = qobject_cast<QComboBox*>(widget)) return combo->currentText();
  if (auto* edit = qobject_cast<QLineEdit*>(widget)) return edit->text();
  if (auto* button = qobject_cast<QAbstractButton*>(widget)) return button->text();
  return QString();
}

// Compares the untouched window with the table row by row, then reads a few of the same values
// through the window's own interface, so that both views of the start state are known to agree.
TEST_F(WindowTest, ControlsHoldTheirNamesKindsTextsPlacesAndStates) {
  const Form1Window& form = window_->Form();
  EXPECT_EQ(form.objectName(), "Form1");
  EXPECT_EQ(form.windowTitle(), "POS Emulator");
  EXPECT_EQ(form.size(), QSize(937, 668));

  for (const ControlRow& row : ControlTable()) {
    SCOPED_TRACE(row.name);
    // Only direct children count: a widget nested inside a combo box or the browser panel must not
    // answer for a control, and geometry() is relative to the parent, so the comparison with form
    // coordinates needs the form as parent.
    QWidget* widget = form.findChild<QWidget*>(row.name, Qt::FindDirectChildrenOnly);
    ASSERT_NE(widget, nullptr);
    EXPECT_TRUE(widget->inherits(row.className)) << widget->metaObject()->className();
    EXPECT_EQ(WidgetText(widget), QString::fromUtf8(row.text));
    // Position and size are each rounded on their own. Amount, at 1320, 1080 with 732 by 288
    // twips, must stand at 88, 72 with 49 by 19 pixels.
    EXPECT_EQ(widget->geometry(), QRect(Px(row.twips.left), Px(row.twips.top), Px(row.twips.width),
                                        Px(row.twips.height)));
    EXPECT_EQ(widget->isEnabled(), row.enabled);
    if (auto* check = qobject_cast<QCheckBox*>(widget)) {
      EXPECT_TRUE(check->isChecked());
    }
    if (auto* combo = qobject_cast<QComboBox*>(widget)) {
      EXPECT_TRUE(combo->isEditable());
      // Asserted rather than expected, because the loop below indexes row.items by the combo box's
      // own count.
      ASSERT_EQ(combo->count(), static_cast<int>(row.items.size()));
      for (int i = 0; i < combo->count(); ++i) {
        EXPECT_EQ(combo->itemText(i), QString::fromUtf8(row.items[i].text));
        EXPECT_EQ(combo->itemData(i, Qt::UserRole), QVariant(row.items[i].data));
      }
      // The selected list entry matches the text shown.
      EXPECT_EQ(combo->itemText(combo->currentIndex()), QString::fromUtf8(row.text));
    }
  }
  EXPECT_EQ(window_->ComboSelectedItem(ComboId::Combo2), "Yes");
  EXPECT_TRUE(window_->IsChecked(CheckBoxId::Check1));
  EXPECT_EQ(window_->Caption(LabelId::CompletedText), "no");
  EXPECT_EQ(window_->Caption(LabelId::ApprovedText), "");
  // alignment() also carries the vertical flags. The mask leaves the horizontal part, so the check
  // does not depend on how the text is centred vertically.
  EXPECT_EQ(qobject_cast<QLabel*>(form.findChild<QWidget*>("Label2"))->alignment() &
                Qt::AlignHorizontal_Mask,
            Qt::AlignRight);
  EXPECT_EQ(qobject_cast<QLabel*>(form.findChild<QWidget*>("Label3"))->alignment() &
                Qt::AlignHorizontal_Mask,
            Qt::AlignRight);
}

// Each id the logic uses reaches the widget of its kind that carries its name: what the logic
// writes is what tests and screen readers find under that name, and what the operator types is
// what the logic reads.
template <class Id>
std::vector<Id> AllIds() {
  // Turns each index of the name table into an id, which relies on the enumerators running from 0
  // in the same order as ControlNames<Id>::names. An id added with its name is picked up by the
  // test below without further work.
  std::vector<Id> ids;
  for (std::size_t i = 0; i < ControlNames<Id>::names.size(); ++i)
    ids.push_back(static_cast<Id>(i));
  return ids;
}

// Each kind is checked in the direction the logic uses it: labels are written through the window
// and read from the widget, while text boxes, combo boxes and check boxes are changed at the
// widget and read through the window.
TEST_F(WindowTest, EveryControlTheLogicNamesIsTheWidgetOfThatName) {
  for (const LabelId id : AllIds<LabelId>()) {
    SCOPED_TRACE(std::string(ObjectName(id)));
    window_->SetCaption(id, "written");
    auto* label = Control<QLabel>(ObjectName(id).data());
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->text(), "written");
  }
  for (const TextBoxId id : AllIds<TextBoxId>()) {
    SCOPED_TRACE(std::string(ObjectName(id)));
    auto* box = Control<QLineEdit>(ObjectName(id).data());
    ASSERT_NE(box, nullptr);
    box->setText("typed");
    EXPECT_EQ(window_->Text(id), "typed");
  }
  for (const ComboId id : AllIds<ComboId>()) {
    SCOPED_TRACE(std::string(ObjectName(id)));
    auto* combo = Control<QComboBox>(ObjectName(id).data());
    ASSERT_NE(combo, nullptr);
    // Changes the edit part only and selects no entry, so ComboText has to return the shown text
    // and not the chosen list item.
    combo->setEditText("typed");
    EXPECT_EQ(window_->ComboText(id), "typed");
  }
  for (const CheckBoxId id : AllIds<CheckBoxId>()) {
    SCOPED_TRACE(std::string(ObjectName(id)));
    auto* check = Control<QCheckBox>(ObjectName(id).data());
    ASSERT_NE(check, nullptr);
    // The box starts checked, so clearing it first and setting it again makes both answers follow
    // from a real change.
    check->setChecked(false);
    EXPECT_FALSE(window_->IsChecked(id));
    check->setChecked(true);
    EXPECT_TRUE(window_->IsChecked(id));
  }
  for (const ButtonId id : AllIds<ButtonId>()) {
    SCOPED_TRACE(std::string(ObjectName(id)));
    auto* button = Control<QPushButton>(ObjectName(id).data());
    ASSERT_NE(button, nullptr);
    // Every id in ButtonId stands for a button that is disabled at start. Without this check the
    // one after EnableButton could pass on a button that had been enabled all along.
    EXPECT_FALSE(button->isEnabled());
    window_->EnableButton(id);
    EXPECT_TRUE(button->isEnabled());
  }
}

// The second constructor argument is a height in twips: 10020 / 15 is 668 pixels and 10050 / 15 is
// 670. The extra 30 twips must only lengthen the form, so every control keeps the same geometry in
// both windows.
TEST(WindowSizeTest, ObjectWindowIsThirtyTwipsTallerWithTheControlsInPlace) {
  QtPosWindow direct("paydemo_direct", 10020);
  QtPosWindow object("paydemo_object", 10050);
  EXPECT_EQ(direct.Form().size(), QSize(937, 668));
  EXPECT_EQ(object.Form().size(), QSize(937, 670));
  for (const ControlRow& row : ControlTable()) {
    EXPECT_EQ(direct.Form().findChild<QWidget*>(row.name)->geometry(),
              object.Form().findChild<QWidget*>(row.name)->geometry())
        << row.name;
  }
}

// The control that owns `widget` (a combo box's line edit belongs to the combo box).
std::string ControlName(QWidget* widget) {
  while (widget && widget->objectName().isEmpty()) widget = widget->parentWidget();
  // The walk stops at the first ancestor with an object name. A null widget, or a chain without
  // any name, gives "(none)", so lost focus shows up as a readable entry in the comparison.
  return widget ? widget->objectName().toStdString() : std::string("(none)");
}

// Tab passes over disabled widgets, so the two buttons that start disabled are enabled first to
// take their places in the order.
TEST_F(WindowTest, TabGoesThroughTheControlsInTheirOrder) {
  window_->EnableButton(ButtonId::CheckSession_Button);
  window_->EnableButton(ButtonId::CancelSession_Button);
  window_->Form().activateWindow();
  // QApplication has a focus widget only while one of its windows is active, so activation must
  // have taken effect before focus is set and read.
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window_->Form()));
  // Fourteen stops and then the first one again: the repeated Combo1 proves that the chain closes
  // after WebBrowser1 and that the browser area does not trap the focus.
  const std::vector<std::string> expected = {"Combo1",
                                             "Amount",
                                             "Check1",
                                             "Command4",
                                             "Command1",
                                             "Command3",
                                             "Email",
                                             "Command2",
                                             "Phone",
                                             "WaitSeconds",
                                             "CheckSession_Button",
                                             "Combo2",
                                             "CancelSession_Button",
                                             "WebBrowser1",
                                             "Combo1"};
  Control<QComboBox>("Combo1")->setFocus(Qt::TabFocusReason);
  std::vector<std::string> seen;
  for (size_t i = 0; i < expected.size(); ++i) {
    // The focus is noted before the key is pressed, so the first entry is the starting control and
    // the Tab sent after the last entry has no effect on the result.
    seen.push_back(ControlName(QApplication::focusWidget()));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  }
  EXPECT_EQ(seen, expected);
}

// Each caption fits its control at the window's font, and the two-line buttons break after the
// slash, where their captions put the space.
std::vector<QString> Lines(const QFont& font, const QString& text, int width) {
  // Lays the text out as a word-wrapping paragraph of the given pixel width and returns what lands
  // on each line. The result depends on the font, so callers pass the font of the widget itself.
  QTextLayout layout(text, font);
  QTextOption option;
  option.setWrapMode(QTextOption::WordWrap);
  layout.setTextOption(option);
  std::vector<QString> lines;
  layout.beginLayout();
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    // The width must be set before the next createLine(), since it decides how much text this line
    // takes and where the following one starts. trimmed() drops the space at the break, so
    // "CreateSession/ Browser Control" comes back as "CreateSession/" and "Browser Control".
    line.setLineWidth(width);
    lines.push_back(text.mid(line.textStart(), line.textLength()).trimmed());
  }
  layout.endLayout();
  return lines;
}

// Measures captions as wrapped at the room each control really has. A needed height above the
// control's own means that a line would be cut off, and a needed width above it means that a
// single word is too long to wrap.
TEST_F(WindowTest, EveryCaptionFitsAndButtonsWrapAfterTheSlash) {
  for (QLabel* label :
       window_->Form().findChildren<QLabel*>(QString(), Qt::FindDirectChildrenOnly)) {
    const QRect needed = WrappedTextBounds(*label, label->text(), label->width());
    EXPECT_LE(needed.width(), label->width()) << label->objectName().toStdString();
    EXPECT_LE(needed.height(), label->height()) << label->objectName().toStdString();
  }
  // The status texts the programs write fit their labels as well.
  const struct {
    // The starting captions alone would not do: ApprovedText is empty at first and is filled
    // later, so each text it may receive is measured without being set.
    const char* label;
    std::vector<const char*> texts;
  } statusTexts[] = {
      {"ApprovedText",
       {"Posting", "Waiting", "Sent", "Approved", "Declined", "Error", "Cancelled", "Unknown"}},
      {"CompletedText", {"no", "yes", "true", "false"}},
      {"Label14",
       {"(Dont' return intermediate decline information)", "(Return each decline as it happens)"}},
  };
  for (const auto& entry : statusTexts) {
    auto* label = Control<QLabel>(entry.label);
    for (const char* text : entry.texts) {
      const QRect needed = WrappedTextBounds(*label, QString::fromLatin1(text), label->width());
      EXPECT_LE(needed.width(), label->width()) << entry.label << ": " << text;
      EXPECT_LE(needed.height(), label->height()) << entry.label << ": " << text;
    }
  }
  auto* check = Control<WrappingCheckBox>("Check1");
  // Part of a check box is not available to the text, so the caption is measured against the
  // rectangle kept for it and not against the widget's width.
  const QRect checkText = check->CaptionRect();
  EXPECT_LE(WrappedTextBounds(*check, check->text(), checkText.width()).height(),
            checkText.height());

  const struct {
    const char* button;
    std::vector<QString> lines;
  } buttons[] = {
      {"Command4", {"CreateSession/", "Browser Control"}},
      {"Command1", {"CreateSession/", "Start IE process"}},
      {"Command3", {"CreateSession/", "Send link via Email"}},
      {"Command2", {"CreateSession/", "Send link via SMS"}},
      {"CheckSession_Button", {"CheckSession", "Results"}},
      {"CancelSession_Button", {"CancelSession"}},
  };
  for (const auto& entry : buttons) {
    auto* button = Control<WrappingPushButton>(entry.button);
    const QRect area = button->CaptionRect();
    // The whole list is compared, so both the place of each break and the number of lines are
    // fixed. A wider font or a narrower button that pushed "via SMS" onto a third line would fail
    // here even if the text still fitted in height.
    EXPECT_EQ(Lines(button->font(), button->text(), area.width()), entry.lines) << entry.button;
    EXPECT_LE(WrappedTextBounds(*button, button->text(), area.width()).height(), area.height())
        << entry.button;
  }
}

// Looks at the rendered pixels, because the lines are no widgets that could be found by name.
// Image pixels are taken as form coordinates, which holds at a device pixel ratio of 1.
TEST_F(WindowTest, TheFourLinesAreDrawn) {
  const QImage image = window_->Form().grab().toImage();
  const QColor background = window_->Form().palette().color(QPalette::Window);
  for (const TwipsLine& line : Form1Window::kLines) {
    SCOPED_TRACE(line.name);
    const int y = Px(line.y1);
    // Three samples per line: the middle and a point two pixels inside each end, away from the
    // blurred or rounded end itself. Only y1 is used, so the check is for horizontal lines with x1
    // on the left.
    for (int x : {Px(line.x1) + 2, (Px(line.x1) + Px(line.x2)) / 2, Px(line.x2) - 2}) {
      // Dark rather than exactly black, on the 0 to 255 grey scale, so the pen's precise colour is
      // left open.
      EXPECT_LT(qGray(image.pixel(x, y)), 80) << "x=" << x;
    }
    EXPECT_EQ(image.pixelColor(Px(line.x2) + 3, y), background);  // and no further
  }
}

// ---------------------------------------------------------------------------------------------
// Reading and writing the controls.

TEST_F(WindowTest, ReadsGiveTheTextAsTheOperatorLeftIt) {
  // Leading blanks, the trailing tab and the decimal comma must all survive. Reading a box neither
  // trims nor interprets; that is left to the code that uses the text.
  Control<QLineEdit>("Amount")->setText(QString::fromUtf8("  12,50 \t"));
  Control<QLineEdit>("Email")->setText(QString::fromUtf8("zoë@example.org"));
  EXPECT_EQ(window_->Text(TextBoxId::Amount), "  12,50 \t");
  // Text leaves the window as UTF-8: the one character ë is the two bytes C3 AB. The caption below
  // makes the round trip with the three-byte euro sign, E2 82 AC.
  EXPECT_EQ(window_->Text(TextBoxId::Email), "zo\xc3\xab@example.org");
  EXPECT_EQ(window_->Text(TextBoxId::Phone), "");

  window_->SetCaption(LabelId::ID, "S-\xe2\x82\xac 1");
  EXPECT_EQ(window_->Caption(LabelId::ID), "S-\xe2\x82\xac 1");

  Control<QCheckBox>("Check1")->setChecked(false);
  EXPECT_FALSE(window_->IsChecked(CheckBoxId::Check1));

  window_->EnableButton(ButtonId::CancelSession_Button);
  EXPECT_TRUE(Control<QPushButton>("CancelSession_Button")->isEnabled());
}

// Painted before SetCaption returns: a service call may block the thread right after.
class PaintCounter : public QObject {
 public:
  // Counts paint events of the widget it is installed on. It is atomic because the count is also
  // read from inside a blocking call, which runs on another thread.
  std::atomic<int> paints{0};
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint) ++paints;
    // The event is passed on, so the widget still paints itself while being watched.
    return false;
  }
};

TEST_F(WindowTest, CaptionsAndPendingChangesArePaintedAtOnce) {
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window_->Form()));
  // Delivers the paints that the first exposure has queued. Otherwise they could be counted below
  // as if the caption change had caused them.
  QCoreApplication::processEvents();
  PaintCounter label, button;
  Control<QLabel>("ApprovedText")->installEventFilter(&label);
  Control<QPushButton>("CheckSession_Button")->installEventFilter(&button);

  window_->SetCaption(LabelId::ApprovedText, "Posting");
  // No event loop has turned since SetCaption, so this one paint can only have happened inside
  // that call.
  EXPECT_EQ(label.paints, 1);

  // An ordinary, deferred update: painted before a service call starts, not only after it.
  window_->EnableButton(ButtonId::CheckSession_Button);
  // Starts at -1 to tell a call that never ran from a call that ran before any paint, which would
  // store 0.
  std::atomic<int> paintsBeforeCall{-1};
  window_->RunBlockingCall([&] { paintsBeforeCall = button.paints.load(); });
  EXPECT_GE(paintsBeforeCall.load(), 1);
}

// ---------------------------------------------------------------------------------------------
// The shared handlers.

TEST_F(WindowTest, PickingFromCombo2ExplainsTheChoice) {
  // Combo2 starts on "Yes", the first of its two entries, so Down selects "No" and Up returns to
  // "Yes". Each way of picking must move the selected entry and the text of Label14 together.
  auto* combo = Control<QComboBox>("Combo2");
  combo->setFocus();
  QTest::keyClick(combo, Qt::Key_Down);  // picks "No" from the list
  EXPECT_EQ(window_->Caption(LabelId::Label14), "(Return each decline as it happens)");
  EXPECT_EQ(window_->ComboSelectedItem(ComboId::Combo2), "No");
  QTest::keyClick(combo, Qt::Key_Up);
  EXPECT_EQ(window_->Caption(LabelId::Label14), "(Dont' return intermediate decline information)");

  // A pick in the open list, by mouse.
  combo->showPopup();
  ASSERT_TRUE(QTest::qWaitFor([&] { return combo->view()->isVisible(); }, 2000));
  QAbstractItemView* list = combo->view();
  // Row 1 is "No". visualRect() answers in viewport coordinates, so the click has to go to the
  // viewport and not to the list widget around it.
  const QRect noEntry = list->visualRect(list->model()->index(1, 0));
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, noEntry.center());
  EXPECT_EQ(window_->ComboSelectedItem(ComboId::Combo2), "No");
  EXPECT_EQ(window_->Caption(LabelId::Label14), "(Return each decline as it happens)");

  // A pick in the open list by keyboard: Enter there is a pick, unlike Enter in the edit part.
  combo->showPopup();
  ASSERT_TRUE(QTest::qWaitFor([&] { return list->isVisible(); }, 2000));
  // The open list starts on the current entry, "No", so one step up reaches "Yes", and Return then
  // makes the pick and closes the list.
  QTest::keyClick(list, Qt::Key_Up);
  QTest::keyClick(list, Qt::Key_Return);
  EXPECT_EQ(window_->ComboSelectedItem(ComboId::Combo2), "Yes");
  EXPECT_EQ(window_->Caption(LabelId::Label14), "(Dont' return intermediate decline information)");
  // Sets the opposite explanation by hand, so that the handler called below has something to
  // change; the label would otherwise already show the expected text.
  window_->SetCaption(LabelId::Label14, "(Return each decline as it happens)");

  // The handler compares the text in lower case, so a typed "YES" counts when a pick follows.
  combo->setEditText("yEs");
  Combo2_Click(*window_);
  EXPECT_EQ(window_->Caption(LabelId::Label14), "(Dont' return intermediate decline information)");
}

// Typed text is no pick, also when it matches an entry and the operator then leaves the box, in
// whichever way: the list entry, Label14 and the list itself stay as they were.
TEST_F(WindowTest, TypingIntoCombo2PicksNothing) {
  // Runs one typed text and one way of leaving at a time against the same window, with the list
  // entry, the label and the record of calls put back before each case.
  window_->EnableButton(ButtonId::CheckSession_Button);
  window_->Form().activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window_->Form()));
  auto* combo = Control<QComboBox>("Combo2");
  std::string selectedAtClick;
  auto* checkButton = Control<QPushButton>("CheckSession_Button");
  // Reads the selection while the click is being handled, when the combo box has just been left.
  // This is the moment at which a CheckSession handler would read it, so a selection that changed
  // only briefly would still be caught.
  QObject::connect(checkButton, &QPushButton::clicked,
                   [&] { selectedAtClick = window_->ComboSelectedItem(ComboId::Combo2); });

  enum class Leave { Tab, ClickCheckSession, Enter, ClickAmount };
  const struct {
    const char* typed;
    Leave leave;
  } cases[] = {
      {"No", Leave::Tab}, {"No", Leave::ClickCheckSession}, {"No", Leave::Enter},
      {"no", Leave::Tab}, {"No", Leave::ClickAmount},       {"Yes", Leave::Tab},
  };
  for (const auto& entry : cases) {
    // Indexed by the value of Leave, so the names must stay in the order of its enumerators.
    static const char* const kLeaveNames[] = {"Tab", "click CheckSession", "Enter", "click Amount"};
    SCOPED_TRACE(std::string(entry.typed) + ", then " + kLeaveNames[static_cast<int>(entry.leave)]);
    combo->setCurrentIndex(0);
    window_->SetCaption(LabelId::Label14, "(Dont' return intermediate decline information)");
    events_.calls.clear();
    selectedAtClick.clear();

    combo->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(combo->hasFocus());
    // With everything selected, the first typed character replaces the old text, leaving "No" in
    // the box and not "YesNo".
    combo->lineEdit()->selectAll();
    // Keys go to the widget that really has the focus, the combo box's inner line edit, as they
    // would from a keyboard.
    QTest::keyClicks(QApplication::focusWidget(), entry.typed);
    switch (entry.leave) {
      case Leave::Tab:
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        EXPECT_FALSE(combo->hasFocus());
        break;
      case Leave::ClickCheckSession:
        QTest::mouseClick(checkButton, Qt::LeftButton);
        EXPECT_EQ(events_.calls, std::vector<std::string>{"CheckSession"});
        EXPECT_EQ(selectedAtClick, "Yes");
        break;
      case Leave::Enter:
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Enter);
        EXPECT_TRUE(events_.calls.empty());
        break;
      case Leave::ClickAmount:
        QTest::mouseClick(Control<QLineEdit>("Amount"), Qt::LeftButton);
        break;
    }
    // The edit part keeps what was typed while the selected entry stays "Yes". The two can differ,
    // and the logic has to choose between ComboText and ComboSelectedItem knowingly.
    EXPECT_EQ(window_->ComboText(ComboId::Combo2), entry.typed);
    EXPECT_EQ(window_->ComboSelectedItem(ComboId::Combo2), "Yes");
    EXPECT_EQ(window_->Caption(LabelId::Label14),
              "(Dont' return intermediate decline information)");
    // An editable QComboBox normally adds unknown text to its list on Enter. "no" and "No" are
    // therefore checked against a list that must still hold its two entries.
    EXPECT_EQ(combo->count(), 2);
  }

  // Typed text does not stop a later pick from the list: the pick wins.
  combo->setFocus(Qt::TabFocusReason);
  combo->lineEdit()->selectAll();
  QTest::keyClicks(QApplication::focusWidget(), "Yes");
  // Down moves on from the entry that is selected, "Yes", to "No" and replaces the typed text.
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Down);
  EXPECT_EQ(window_->ComboText(ComboId::Combo2), "No");
  EXPECT_EQ(window_->ComboSelectedItem(ComboId::Combo2), "No");
  EXPECT_EQ(window_->Caption(LabelId::Label14), "(Return each decline as it happens)");
}

// Ties each button to the delivery mode it must start. The numbers are those of DeliveryMode:
// Command1 to Command4 give 0 to 3 in that order.
TEST_F(WindowTest, ButtonsCallTheProgramsHandlers) {
  const struct {
    const char* button;
    const char* call;
  } cases[] = {
      {"Command1", "StartPayment 0"},          {"Command2", "StartPayment 1"},
      {"Command3", "StartPayment 2"},          {"Command4", "StartPayment 3"},
      {"CheckSession_Button", "CheckSession"}, {"CancelSession_Button", "CancelSession"},
  };
  // Disabled at start: no click gets through.
  QTest::mouseClick(Control<QPushButton>("CheckSession_Button"), Qt::LeftButton);
  // Both session buttons have to be tried before EnableButton is called on them, since the rest of
  // the test needs them enabled.
  QTest::mouseClick(Control<QPushButton>("CancelSession_Button"), Qt::LeftButton);
  EXPECT_TRUE(events_.calls.empty());

  window_->EnableButton(ButtonId::CheckSession_Button);
  window_->EnableButton(ButtonId::CancelSession_Button);
  for (const auto& entry : cases) {
    events_.calls.clear();
    QTest::mouseClick(Control<QPushButton>(entry.button), Qt::LeftButton);
    // Compared with a list of exactly one entry, so a button connected twice fails just as one
    // connected to the wrong handler does.
    EXPECT_EQ(events_.calls, std::vector<std::string>{entry.call}) << entry.button;
  }
}

// A handler that throws, from inside a service call or outside one, is stopped in the window:
// the operator reads why, and the next click is handled as usual.
TEST_F(WindowTest, AFailingHandlerIsToldAndTheWindowGoesOn) {
  // Two paths lead to the same message box: with inCall the exception is thrown inside
  // RunBlockingCall and has to come back out of it into the handler, otherwise it is thrown in the
  // handler directly.
  for (const bool inCall : {true, false}) {
    SCOPED_TRACE(inCall ? "in a call" : "outside a call");
    events_.calls.clear();
    events_.onStart = [&] {
      const auto fail = [] { throw std::runtime_error("no room for the reply"); };
      if (inCall) {
        window_->RunBlockingCall(fail);
      } else {
        fail();
      }
    };
    std::string shown;
    QTimer answer;
    // The click below does not return while the box is open, so the answer has to come from a
    // timer. It repeats every 10 ms because the moment the box appears is not known in advance;
    // ticks without a box do nothing.
    QObject::connect(&answer, &QTimer::timeout, [&] {
      if (QMessageBox* box = window_->OpenMessageBox()) {
        shown = box->text().toStdString();
        box->accept();
      }
    });
    answer.start(10);
    QTest::mouseClick(Control<QPushButton>("Command1"), Qt::LeftButton);
    EXPECT_EQ(shown, "The action failed: no room for the reply");
    // The exception must also have ended the blocking call properly. A window still thought to be
    // in a call would ignore the second click.
    EXPECT_FALSE(window_->InBlockingCall());
    EXPECT_FALSE(window_->IsClosed());

    events_.onStart = nullptr;
    QTest::mouseClick(Control<QPushButton>("Command2"), Qt::LeftButton);
    // The first entry comes from the start that failed and the second from the click after it.
    // onStart was cleared in between, so Command2 only records.
    EXPECT_EQ(events_.calls, (std::vector<std::string>{"StartPayment 0", "StartPayment 1"}));
  }
}

// ---------------------------------------------------------------------------------------------
// What assistive technology reads.

QAccessibleInterface* Accessible(QWidget* widget) {
  // The interface belongs to Qt's accessibility cache, so callers must not delete it. Null is
  // reported here as a failure, with the widget's name.
  QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(widget);
  EXPECT_NE(iface, nullptr) << widget->objectName().toStdString();
  return iface;
}

// The labels that label `widget`, by object name.
QStringList LabelledBy(QWidget* widget) {
  QStringList names;
  for (const auto& [other, relation] : Accessible(widget)->relations(QAccessible::Label)) {
    // Each relation comes with its flags; those without the Label flag are left out.
    if (relation & QAccessible::Label) names << other->object()->objectName();
  }
  return names;
}

// QAccessible's update handler is a plain function pointer and cannot capture anything, so what it
// hears and which object it listens for are kept in globals. A test must clear them before use.
std::vector<QAccessible::Event> g_nameChanges;
QObject* g_watched = nullptr;
void RecordNameChange(QAccessibleEvent* event) {
  if (event->object() == g_watched && event->type() == QAccessible::NameChanged)
    g_nameChanges.push_back(event->type());
}

// Every label is read by the caption it shows, also after a caption change; the boxes and the
// status labels are labelled by the caption beside them.
TEST_F(WindowTest, AssistiveTechnologyReadsTheShownCaptionsAndWhatLabelsWhat) {
  // First the names of the visible captions, next which label describes which control, and last
  // whether changed captions are read afresh.
  for (const ControlRow& row : ControlTable()) {
    QWidget* widget = window_->Form().findChild<QWidget*>(row.name);
    ASSERT_NE(widget, nullptr) << row.name;
    // An empty status label is read by the caption that labels it (checked below).
    if ((qobject_cast<QLabel*>(widget) || qobject_cast<QAbstractButton*>(widget)) && *row.text) {
      EXPECT_EQ(Accessible(widget)->text(QAccessible::Name), QString::fromUtf8(row.text))
          << row.name;
    }
  }

  const struct {
    const char* control;
    const char* caption;
    const char* name;         // "" where the platform reads the caption through the relation
    const char* description;  // what a status label reports
  } labelled[] = {
      {"Combo1", "Label9", "", ""},
      {"Amount", "Label2", "Amount:", ""},
      {"Email", "Label5", "Email Address:", ""},
      {"Phone", "Label4", "Mobile Phone:", ""},
      {"WaitSeconds", "Label10", "WaitSeconds:", ""},
      {"Combo2", "Label11", "", ""},
      {"ID", "Label3", "", "Session ID"},
      {"ApprovedText", "Label1", "", "Approved status"},
      {"CompletedText", "Label12", "", "Completed status"},
      {"WebBrowser1", "Label7", "Browser Control", ""},
  };
  for (const auto& entry : labelled) {
    SCOPED_TRACE(entry.control);
    QWidget* widget = window_->Form().findChild<QWidget*>(entry.control);
    // Compared as a whole list, so a control labelled by two captions fails as well as one with
    // none.
    EXPECT_EQ(LabelledBy(widget), QStringList{entry.caption});
    if (*entry.name) {
      EXPECT_EQ(Accessible(widget)->text(QAccessible::Name), entry.name);
    }
    EXPECT_EQ(Accessible(widget)->text(QAccessible::Description), entry.description);
  }

  // The status labels read what they show, and follow it; the platform's bridge hears of the
  // change as it does for any label. Switched on by hand: no assistive technology is listening.
  QPlatformAccessibility* platform = QGuiApplicationPrivate::platformIntegration()->accessibility();
  ASSERT_NE(platform, nullptr);
  // Without an active platform bridge Qt does not report accessibility updates, so it is switched
  // on only around the changes to be observed and off again afterwards.
  platform->setActive(true);
  auto* approved = Control<QLabel>("ApprovedText");
  g_watched = approved;
  g_nameChanges.clear();
  // Installing a handler returns the earlier one. It is put back before the expectations, so later
  // tests do not report into this recorder.
  const QAccessible::UpdateHandler previous = QAccessible::installUpdateHandler(RecordNameChange);
  window_->SetCaption(LabelId::ApprovedText, "Approved");
  window_->SetCaption(LabelId::CompletedText, "yes");
  window_->SetCaption(LabelId::Label14, "(Return each decline as it happens)");
  QAccessible::installUpdateHandler(previous);
  platform->setActive(false);
  // Three captions change but only ApprovedText is watched. One event is expected: none would
  // leave a screen reader with the old text, and a second would have it read twice.
  EXPECT_EQ(g_nameChanges.size(), 1u);
  EXPECT_EQ(Accessible(approved)->text(QAccessible::Name), "Approved");
  EXPECT_EQ(Accessible(Control<QLabel>("CompletedText"))->text(QAccessible::Name), "yes");
  EXPECT_EQ(Accessible(Control<QLabel>("Label14"))->text(QAccessible::Name),
            "(Return each decline as it happens)");
}

// The window is usable without a mouse: Space presses the focused button, Alt+Down opens a list.
TEST_F(WindowTest, EveryControlWorksFromTheKeyboard) {
  window_->EnableButton(ButtonId::CheckSession_Button);
  window_->EnableButton(ButtonId::CancelSession_Button);
  window_->Form().activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window_->Form()));
  for (const char* button : {"Command4", "Command1", "CheckSession_Button"}) {
    events_.calls.clear();
    Control<QPushButton>(button)->setFocus(Qt::TabFocusReason);
    // Sent to the focus widget and not to the button by name, so the key arrives only if the
    // button really took the focus.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
    EXPECT_EQ(events_.calls.size(), 1u) << button;
  }

  auto* combo = Control<QComboBox>("Combo2");
  combo->setFocus(Qt::TabFocusReason);
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Down, Qt::AltModifier);
  EXPECT_TRUE(QTest::qWaitFor([&] { return combo->view()->isVisible(); }, 2000));
  // An open list is a popup window that would take the next input, so it is closed before the test
  // ends.
  combo->hidePopup();
}

TEST_F(WindowTest, EnterInATextBoxPressesNoButton) {
  // Return and the keypad's Enter are separate key codes, so both are tried in each box. A default
  // button on the form would be pressed by them and leave an entry in calls.
  for (const char* box : {"Amount", "Email", "Phone", "WaitSeconds"}) {
    auto* edit = Control<QLineEdit>(box);
    edit->setFocus();
    QTest::keyClick(edit, Qt::Key_Return);
    QTest::keyClick(edit, Qt::Key_Enter);
  }
  QTest::keyClick(Control<QComboBox>("Combo1")->lineEdit(), Qt::Key_Return);
  EXPECT_TRUE(events_.calls.empty());
  // Return in the editable Combo1 must not add its text to the list, which starts with five
  // entries.
  EXPECT_EQ(Control<QComboBox>("Combo1")->count(), 5);
}

// ---------------------------------------------------------------------------------------------
// The message box.

TEST_F(WindowTest, MessageBoxIsPlainWithOneOkAndTheProgramsName) {
  // Several defaults are the opposite of what is expected, such as a Warning icon and rich text.
  // If the action below never ran, the checks would fail and not pass by accident.
  struct Seen {
    QString title, text;
    int buttons = 0;
    bool okHasIcon = true;
    QMessageBox::Icon icon = QMessageBox::Warning;
    Qt::TextFormat format = Qt::RichText;
    bool visible = false;
    QStringList shownLabels;
  } seen;
  Soon([&] {
    QMessageBox* box = window_->OpenMessageBox();
    // A failed assertion in here leaves only this lambda; the test itself goes on after
    // ShowMessage.
    ASSERT_NE(box, nullptr);
    seen = {box->windowTitle(),
            box->text(),
            static_cast<int>(box->buttons().size()),
            !box->button(QMessageBox::Ok)->icon().isNull(),
            box->icon(),
            box->textFormat(),
            box->isVisible(),
            {}};
    for (QLabel* label : box->findChildren<QLabel*>()) {
      if (label->text().isEmpty()) continue;
      seen.shownLabels << label->text();
      // Checked on the labels that do the drawing and not only on the box. A label left on
      // automatic format would turn the b tag into bold type and try to load the image.
      EXPECT_EQ(label->textFormat(), Qt::PlainText);
    }
    QTest::mouseClick(box->button(QMessageBox::Ok), Qt::LeftButton);
  });
  // Blocks until the action queued above has clicked OK, so the values in seen are complete when
  // it returns. The message's CR LF must arrive in the box as a single LF, while the markup stays
  // as typed.
  window_->ShowMessage("Declined <b>twice</b>\r\n<img src=\"x.png\"> end");
  EXPECT_EQ(window_->OpenMessageBox(), nullptr);
  EXPECT_TRUE(seen.visible);
  EXPECT_EQ(seen.title, "paydemo_direct");
  EXPECT_EQ(seen.text, "Declined <b>twice</b>\n<img src=\"x.png\"> end");
  EXPECT_EQ(seen.buttons, 1);
  EXPECT_FALSE(seen.okHasIcon);
  EXPECT_EQ(seen.icon, QMessageBox::NoIcon);
  EXPECT_EQ(seen.format, Qt::PlainText);
  EXPECT_TRUE(seen.shownLabels.contains("Declined <b>twice</b>\n<img src=\"x.png\"> end"));
}

// However long the text, the box stays within the screen: the text scrolls, OK stays in reach,
// and the whole text is still the box's own.
TEST_F(WindowTest, MessageBoxStaysWithinTheScreenWhateverItsText) {
  std::string tall;
  for (int i = 1; i <= 5000; ++i) tall += "description line " + std::to_string(i) + "\r\n";
  // Two words without any place to break, of 40,000 and 200,000 characters, followed by the 5,000
  // lines: the text is too wide and too tall at once, and word wrap alone cannot narrow it.
  const std::string wideAndTall =
      std::string(40000, 'w') + " " + std::string(200000, 'x') + " " + tall;
  struct Case {
    const char* name;
    std::string text;
    bool scrolls;
  };
  const Case cases[] = {
      {"a short text", "Session created", false},
      {"5,000 lines", tall, true},
      {"long words and many lines", wideAndTall, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    struct Seen {
      QRect area, frame, ok;
      bool okVisible = false, scrolls = false;
      int scrollRange = 0;
      qsizetype textSize = 0;
      QString accessibleOk;
    } seen;
    Soon([&] {
      QMessageBox* box = window_->OpenMessageBox();
      ASSERT_NE(box, nullptr);
      // Lets pending layout and move events take effect, so that the geometry read below is the
      // final one.
      QApplication::processEvents();
      QPushButton* ok = qobject_cast<QPushButton*>(box->button(QMessageBox::Ok));
      ASSERT_NE(ok, nullptr);
      seen.area = box->screen()->availableGeometry();
      seen.frame = box->frameGeometry();
      // Mapped to screen coordinates, because the button's own position is relative to its parent
      // while the available area is given for the screen.
      seen.ok = QRect(ok->mapToGlobal(QPoint(0, 0)), ok->size());
      seen.okVisible = ok->isVisible() && !ok->visibleRegion().isEmpty();
      // A scroll area is part of the box only when the text needs it, so its absence is the
      // expected answer for the short text.
      if (auto* scroll = box->findChild<QScrollArea*>()) {
        seen.scrolls = true;
        // A maximum above 0 means that the content is taller than the view, so the end of the text
        // is reached by scrolling.
        seen.scrollRange = scroll->verticalScrollBar()->maximum();
      }
      seen.textSize = box->text().size();
      if (QAccessibleInterface* button = QAccessible::queryAccessibleInterface(ok)) {
        seen.accessibleOk = button->text(QAccessible::Name);
      }
      QTest::mouseClick(ok, Qt::LeftButton);
    });
    window_->ShowMessage(c.text);
    EXPECT_EQ(window_->OpenMessageBox(), nullptr) << "OK did not close the box";
    EXPECT_TRUE(seen.area.contains(seen.frame))
        << seen.frame.height() << " in " << seen.area.height();
    EXPECT_TRUE(seen.area.contains(seen.ok));
    EXPECT_TRUE(seen.okVisible);
    EXPECT_EQ(seen.accessibleOk, "OK");
    EXPECT_EQ(seen.scrolls, c.scrolls);
    if (c.scrolls) {
      EXPECT_GT(seen.scrollRange, 0);
    }
    // Line ends may shrink, so the allowance is two characters for each of 5,000 lines. For the 15
    // characters of "Session created" the limit comes out as -9985 and always holds; the check
    // matters for the long texts, where a shortened message would fall below it.
    EXPECT_GE(seen.textSize, static_cast<qsizetype>(c.text.size() - 2 * 5000));
  }
}

// Sends a click and keys to the window while the box is open; neither may reach a handler or a
// text box. The same click after closing must work, which shows that it was the box that held it
// back.
TEST_F(WindowTest, MessageBoxKeepsTheOperatorOffTheWindowUntilClosed) {
  bool clickedWhileOpen = false;
  Soon([&] {
    QTest::mouseClick(Control<QPushButton>("Command1"), Qt::LeftButton);
    QTest::keyClicks(Control<QLineEdit>("Amount"), "99");
    // Proves that the input was really sent while the box was up. Without it, an action that never
    // ran would look like input that was held back.
    clickedWhileOpen = true;
    window_->OpenMessageBox()->accept();
  });
  window_->ShowMessage("Approved");
  EXPECT_TRUE(clickedWhileOpen);
  EXPECT_TRUE(events_.calls.empty());
  EXPECT_EQ(window_->Text(TextBoxId::Amount), "1.00");
  QTest::mouseClick(Control<QPushButton>("Command1"), Qt::LeftButton);
  EXPECT_EQ(events_.calls, std::vector<std::string>{"StartPayment 0"});
}

// ---------------------------------------------------------------------------------------------
// Waiting and the tick count.

double CpuSeconds() {
  // Processor time of the whole process, all threads together, so a helper thread that spins is
  // counted too. The difference between two readings is compared with the elapsed wall time.
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

TEST_F(WindowTest, WaitSleepsUntilTheDeadlineAndRunsClicksInside) {
  // Fires inside the wait and must be handled there, since the operator can still click while the
  // monitor loop pauses.
  Soon([&] { QTest::mouseClick(Control<QPushButton>("Command2"), Qt::LeftButton); }, 50);
  const auto wallStart = std::chrono::steady_clock::now();
  const double cpuStart = CpuSeconds();
  window_->WaitForEvents(500);
  const double cpu = CpuSeconds() - cpuStart;
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
  // Slightly less than the 500 ms asked for, to allow for timer rounding. The upper limit is wide
  // because a busy machine may wake the wait late.
  EXPECT_GE(wall, 0.49);
  EXPECT_LT(wall, 3.0);
  // For a wait of 0.5 s this permits 0.1 s of processor time. A loop that polled without sleeping
  // would use close to the full 0.5 s.
  EXPECT_LT(cpu, 0.2 * wall) << "the wait spun: " << cpu << " s of CPU in " << wall << " s";
  EXPECT_EQ(events_.calls, std::vector<std::string>{"StartPayment 1"});
}

TEST(TickCountTest, WrapsAtThirtyTwoBitsAndElapsedTimeSurvivesTheWrap) {
  constexpr std::uint64_t k2to32 = std::uint64_t{1} << 32;
  EXPECT_EQ(WrapTickCount(k2to32 - 1), 0xFFFFFFFFu);
  EXPECT_EQ(WrapTickCount(k2to32), 0u);
  // Three whole turns of the counter drop out and the 7 remains.
  EXPECT_EQ(WrapTickCount(3 * k2to32 + 7), 7u);
  // The later tick is 100 and the earlier one 4294967246. Subtracted as unsigned 32-bit values
  // they give 150, the real distance, which is why elapsed time is taken as a difference and ticks
  // are not compared by size.
  EXPECT_EQ(WrapTickCount(k2to32 + 100) - WrapTickCount(k2to32 - 50), 150u);

  QtPosWindow window("paydemo_direct", 10020);
  const std::uint32_t before = window.TickCount();
  QTest::qSleep(50);
  // Correct even if the real counter wraps between the two readings, for the reason shown above.
  const std::uint32_t elapsed = window.TickCount() - before;
  EXPECT_GE(elapsed, 45u);
  EXPECT_LT(elapsed, 5000u);
}

// A clock that only waits move, for the monitor pause across the 32-bit wrap.
class ClockWindow : public PosWindow {
 public:
  // Stands still except when WaitForEvents moves it, so the test chooses where the count begins
  // and no real time passes.
  std::uint32_t tick = 0;
  // The most that one wait advances, as if events kept waking it early. A caller that waits for
  // what is left of 3000 gets 700 four times and then 200, and has to keep looping.
  std::uint32_t step = 700;
  // A 64-bit total that does not wrap, kept apart from tick so that the true length of the pause
  // can be checked.
  std::uint64_t waited = 0;
  void ShowMessage(const std::string&) override {}
  void SetCaption(LabelId, const std::string&) override {}
  std::string Caption(LabelId) override { return {}; }
  std::string Text(TextBoxId) override { return {}; }
  std::string ComboText(ComboId) override { return {}; }
  std::string ComboSelectedItem(ComboId) override { return {}; }
  bool IsChecked(CheckBoxId) override { return false; }
  void EnableButton(ButtonId) override {}
  void Navigate(const std::string&) override {}
  void OpenInDefaultBrowser(const std::string&) override {}
  void ProcessPendingEvents() override {}
  void WaitForEvents(std::uint32_t ms) override {
    const std::uint32_t moved = std::min(ms, step);
    tick += moved;
    waited += moved;
  }
  std::uint32_t TickCount() override { return tick; }
  // Stays open, so a pause ends only when its time is up.
  bool IsClosed() override { return false; }
  void RunBlockingCall(const std::function<void()>& call) override { call(); }
};

TEST(MonitorPauseTest, LastsItsTimeWhereverTheCountStands) {
  // One start well clear of the wrap and three that cross it. From 0xFFFFFFFF - 1000 a precomputed
  // end tick would be 1999, already smaller than the current tick, and a pause that compared the
  // two by size would end at once.
  for (std::uint32_t start : {1000u, 0xFFFFFFFFu - 1000u, 0xFFFFFFFFu - 1u, 0xFFFFFFFFu}) {
    ClockWindow clock;
    clock.tick = start;
    EXPECT_TRUE(MonitorPause(clock, 3000));
    EXPECT_EQ(clock.waited, 3000u) << "start " << start;
  }
}

// ---------------------------------------------------------------------------------------------
// Closing.

TEST_F(WindowTest, ClosingEndsAnOpenBoxAndEverythingAfterIt) {
  bool closedSignal = false;
  QObject::connect(window_.get(), &QtPosWindow::Closed, [&] { closedSignal = true; });
  QMessageBox* box = nullptr;
  // Runs inside the event loop of the open box, so the form is closed while ShowMessage is still
  // waiting for an answer.
  Soon([&] {
    box = window_->OpenMessageBox();
    window_->Form().close();
  });
  // A watchdog: if closing did not end the box, this does, and the test fails below. It goes with
  // the window, so that it cannot fire into a later test run in the same process.
  QTimer::singleShot(5000, window_.get(), [&] {
    if (window_->OpenMessageBox()) window_->OpenMessageBox()->accept();
  });
  const auto start = std::chrono::steady_clock::now();
  window_->ShowMessage("Waiting for the payer");
  // Below the watchdog's 5 seconds: a box that only the watchdog ended exceeds this limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  // Shows that a box was open when the form was closed. The pointer is only compared, never
  // followed, as the box may be gone by now.
  EXPECT_NE(box, nullptr);
  EXPECT_TRUE(closedSignal);
  EXPECT_TRUE(window_->IsClosed());
  EXPECT_FALSE(window_->Form().isVisible());

  // Nothing shows, waits or is sent once the window has gone.
  bool boxAfterClose = false;
  // Queued before the late message, so it would find a box if ShowMessage still opened one and ran
  // its loop.
  Soon([&] { boxAfterClose = window_->OpenMessageBox() != nullptr; });
  window_->ShowMessage("late");
  const auto waitStart = std::chrono::steady_clock::now();
  window_->WaitForEvents(10000);
  EXPECT_LT(std::chrono::steady_clock::now() - waitStart, std::chrono::seconds(1));
  EXPECT_FALSE(MonitorPause(*window_, 3000));
  // Runs the queued look for a box now if nothing has run it yet, while boxAfterClose still
  // exists.
  QCoreApplication::processEvents();
  EXPECT_FALSE(boxAfterClose);

  int sent = 0;
  FormPoster post =
      WindowBoundPoster(*window_, [&](const std::string&, const std::string&, std::int32_t) {
        ++sent;
        return PostResult{"<reply/>", false};
      });
  // The poster answers for a closed window itself: an empty reply, with the function it wraps left
  // uncalled, as sent shows.
  EXPECT_EQ(post("https://127.0.0.1/x", "a=1", 30).text, "");
  EXPECT_EQ(sent, 0);

  window_->Navigate("https://127.0.0.1/page");
  EXPECT_EQ(window_->Form().Browser().Browser(), nullptr);
  EXPECT_TRUE(window_->Form().Browser().LoadError().isEmpty());  // never even tried
}

TEST_F(WindowTest, ClosingDuringAPauseEndsItAndTheHandlerUnwinds) {
  int pausesEnded = 0;
  events_.onStart = [&] {
    // Nothing to do between pauses. The loop can only end through MonitorPause returning false,
    // which it does once the window is closed.
    while (MonitorPause(*window_, 3000)) {
    }
    // Reached only when the handler leaves its loop and runs on to its end, so the count shows
    // that the stack unwinds normally.
    ++pausesEnded;
  };
  Soon([&] { QTest::mouseClick(Control<QPushButton>("Command4"), Qt::LeftButton); });
  Soon([&] { window_->Form().close(); }, 100);
  const auto start = std::chrono::steady_clock::now();
  // The click and its pauses run nested inside this wait. Closing has to end the inner pause first
  // and then this 20 second wait, both within the 2 seconds allowed.
  window_->WaitForEvents(20000);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(pausesEnded, 1);
}

// A stand-in for a held service call on the worker: it ends when the test lets it go, when the
// window's abandon flag turns (as the transport's does), or after a few seconds at the most.
class HeldCall {
 public:
  explicit HeldCall(const QtPosWindow& window) : abandon_(window.AbandonFlag()) {}
  PostResult operator()() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Polls every 5 ms. The deadline of 5 seconds keeps a failing test from hanging, and tests
    // that expect an early end allow well under that time, so running into it is noticed.
    while (!released && !abandon_->load() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Noted at the end, so it tells whether the window's flag was set by the time the call
    // finished.
    abandoned = abandon_->load();
    onWindowThread = QThread::currentThread() == qApp->thread();
    return PostResult{"<reply/>", false};
  }
  // onWindowThread starts as true, the unwanted answer, so a call that never ran cannot satisfy
  // the check for the worker thread. All three are atomic because the window's thread and the
  // worker both use them.
  std::atomic<bool> released{false}, abandoned{false}, onWindowThread{true};

 private:
  // Shared ownership keeps the flag alive for as long as this call can read it, independent of the
  // window. It is const here: only the window's side sets it.
  std::shared_ptr<const std::atomic<bool>> abandon_;
};

// The first queued action tries every kind of input at 50 ms, the second releases the call at 400
// ms, and the post below blocks the test until then. Both actions can run only because the window
// keeps turning its event loop during the call.
TEST_F(WindowTest, DuringACallTheWindowPaintsWhileItsControlsTakeNoInput) {
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window_->Form()));
  window_->EnableButton(ButtonId::CheckSession_Button);
  window_->EnableButton(ButtonId::CancelSession_Button);
  HeldCall held(*window_);
  std::vector<std::string> sent;
  FormPoster post = WindowBoundPoster(
      *window_, [&](const std::string& url, const std::string& body, std::int32_t limit) {
        // Written on the worker and read here only after post has returned, so no lock is needed.
        sent.push_back(url + " " + body + " " + std::to_string(limit));
        return held();
      });

  PaintCounter label;
  Control<QLabel>("ApprovedText")->installEventFilter(&label);
  std::map<std::string, Qt::CursorShape> cursors;
  bool inCall = false;
  bool tabMovedFocus = false;
  Soon(
      [&] {
        inCall = window_->InBlockingCall();
        for (const char* name : {"Command4", "CheckSession_Button", "Amount", "Combo2"}) {
          cursors[name] = Control<QWidget>(name)->cursor().shape();
        }
        // Mouse, keyboard and mnemonic: none of them reaches a handler while the call is held.
        for (const char* name : {"Command1", "Command2", "Command3", "Command4",
                                 "CheckSession_Button", "CancelSession_Button"}) {
          QTest::mouseClick(Control<QPushButton>(name), Qt::LeftButton);
        }
        window_->Form().activateWindow();
        Control<QPushButton>("Command4")->setFocus();
        QTest::keyClick(Control<QPushButton>("Command4"), Qt::Key_Space);
        QTest::keyClicks(Control<QLineEdit>("Amount"), "9");
        // Tab still moves the focus: it is how the keyboard reaches the page meanwhile.
        Control<QPushButton>("Command4")->setFocus();
        QTest::keyClick(Control<QPushButton>("Command4"), Qt::Key_Tab);
        tabMovedFocus = QApplication::focusWidget() != Control<QPushButton>("Command4");
        // Set back to 0 so that only a paint from now on counts. update() merely queues one, which
        // is delivered only if the loop keeps running during the call.
        label.paints = 0;
        Control<QLabel>("ApprovedText")->update();
      },
      50);
  Soon([&] { held.released = true; }, 400);
  EXPECT_EQ(post("https://127.0.0.1/CheckSession", "a=1", 30).text, "<reply/>");

  EXPECT_TRUE(inCall);
  EXPECT_TRUE(tabMovedFocus);
  EXPECT_FALSE(held.onWindowThread);
  // One entry: the call was made once, with address, body and time limit handed on unchanged.
  EXPECT_EQ(sent, std::vector<std::string>{"https://127.0.0.1/CheckSession a=1 30"});
  EXPECT_TRUE(events_.calls.empty()) << ::testing::PrintToString(events_.calls);
  EXPECT_EQ(Control<QLineEdit>("Amount")->text(), "1.00");
  EXPECT_GE(label.paints.load(), 1) << "the window did not paint during the call";
  for (const auto& [name, shape] : cursors) EXPECT_EQ(shape, Qt::WaitCursor) << name;
  // After the call the controls answer again, with their own cursors.
  EXPECT_FALSE(window_->InBlockingCall());
  // The wait cursor must give way to each control's own cursor, an arrow on a button and a text
  // bar in an edit box, and not to one common shape.
  EXPECT_EQ(Control<QWidget>("Command4")->cursor().shape(), Qt::ArrowCursor);
  EXPECT_EQ(Control<QWidget>("Amount")->cursor().shape(), Qt::IBeamCursor);
  QTest::mouseClick(Control<QPushButton>("CheckSession_Button"), Qt::LeftButton);
  EXPECT_EQ(events_.calls, std::vector<std::string>{"CheckSession"});
}

// Pairs of the object and the state bits that changed. A set bit means that the state was
// switched, not that it is now on.
std::vector<std::pair<QObject*, QAccessible::State>> g_stateChanges;
void RecordStateChange(QAccessibleEvent* event) {
  if (event->type() == QAccessible::StateChanged) {
    // The cast is valid because events of type StateChanged are of this class.
    g_stateChanges.emplace_back(event->object(),
                                static_cast<QAccessibleStateChangeEvent*>(event)->changedStates());
  }
}

// While a call runs, assistive technology reads the window as busy and Form1's controls as
// unavailable, and hears of both changes; afterwards it reads them as before. The browser, where
// the payer may be paying meanwhile, stays available throughout.
TEST_F(WindowTest, DuringACallAssistiveTechnologyReadsTheWindowBusyAndItsControlsUnavailable) {
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window_->Form()));
  window_->EnableButton(ButtonId::CancelSession_Button);  // CheckSession_Button stays disabled
  const std::vector<const char*> held = {
      "Command4", "CancelSession_Button", "Amount", "Combo1", "Combo2", "Check1"};
  const auto readsDisabled = [&](const char* name) {
    // Asks the accessibility interface, as a screen reader would, and not the widget's
    // isEnabled().
    return Accessible(Control<QWidget>(name))->state().disabled;
  };
  QAccessibleInterface* form = Accessible(&window_->Form());
  ASSERT_FALSE(form->state().busy);
  for (const char* name : held) ASSERT_FALSE(readsDisabled(name)) << name;

  QPlatformAccessibility* platform = QGuiApplicationPrivate::platformIntegration()->accessibility();
  ASSERT_NE(platform, nullptr);
  platform->setActive(true);
  // The list is global and may hold entries from elsewhere, and the counts below need it empty.
  g_stateChanges.clear();
  const QAccessible::UpdateHandler previous = QAccessible::installUpdateHandler(RecordStateChange);

  HeldCall call(*window_);
  PaintCounter painted;
  bool busy = false;
  std::map<std::string, bool> disabled;
  Soon(
      [&] {
        busy = form->state().busy;
        for (const char* name : held) disabled[name] = readsDisabled(name);
        disabled["CheckSession_Button"] = readsDisabled("CheckSession_Button");
        disabled["WebBrowser1"] = readsDisabled("WebBrowser1");
        // Painted now, the button shows as disabled; it must not stay so after the call.
        Control<QWidget>("Command4")->repaint();
        Control<QWidget>("Command4")->installEventFilter(&painted);
        call.released = true;
      },
      50);
  window_->RunBlockingCall([&] { call(); });
  // Delivers the repaint that the end of the call has queued.
  QCoreApplication::processEvents();
  QAccessible::installUpdateHandler(previous);
  platform->setActive(false);

  EXPECT_TRUE(busy);
  for (const char* name : held) EXPECT_TRUE(disabled[name]) << name;
  EXPECT_TRUE(disabled["CheckSession_Button"]);
  EXPECT_FALSE(disabled["WebBrowser1"]);

  EXPECT_FALSE(form->state().busy);
  for (const char* name : held) EXPECT_FALSE(readsDisabled(name)) << name;
  EXPECT_TRUE(readsDisabled("CheckSession_Button"));
  EXPECT_GE(painted.paints.load(), 1);

  // Each change told once each way: the window's busy state, each held control's availability.
  const auto told = [&](QObject* object, bool (*what)(const QAccessible::State&)) {
    // Counts the reports for one object in which the chosen state changed. The state is picked by
    // a function without captures, so one counter serves both busy and disabled.
    int count = 0;
    for (const auto& [changed, states] : g_stateChanges) {
      if (changed == object && what(states)) ++count;
    }
    return count;
  };
  const auto busyChanged = [](const QAccessible::State& s) -> bool { return s.busy; };
  const auto disabledChanged = [](const QAccessible::State& s) -> bool { return s.disabled; };
  // Two reports, one when the call begins and one when it ends. A missing second one would leave
  // the window announced as busy.
  EXPECT_EQ(told(&window_->Form(), busyChanged), 2);
  for (const char* name : held) EXPECT_EQ(told(Control<QWidget>(name), disabledChanged), 2) << name;
  // This button was disabled before the call and stays so after it, so there is no change to
  // announce.
  EXPECT_EQ(told(Control<QWidget>("CheckSession_Button"), disabledChanged), 0);
}

TEST_F(WindowTest, ClosingDuringACallAbandonsItAndReturnsAtOnce) {
  HeldCall held(*window_);
  FormPoster post = WindowBoundPoster(
      *window_, [&](const std::string&, const std::string&, std::int32_t) { return held(); });
  Soon([&] { window_->Form().close(); }, 100);
  const auto start = std::chrono::steady_clock::now();
  // The held call still returns its reply text after being abandoned, but the poster must drop it
  // and give an empty answer, since no window is left to show it.
  EXPECT_EQ(post("https://127.0.0.1/CheckSession", "a=1", 30).text, "");
  // Well below the 5 seconds after which the held call would give up by itself, so the early
  // return must come from the abandon flag.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_TRUE(held.abandoned);
  EXPECT_TRUE(window_->IsClosed());
  EXPECT_FALSE(window_->InBlockingCall());
}

// A close already due when a call is asked for (here from a timer) is taken before the call
// starts, which is then never sent.
TEST_F(WindowTest, ACloseDueWhenACallStartsSendsNothing) {
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window_->Form()));
  int sent = 0;
  FormPoster post =
      WindowBoundPoster(*window_, [&](const std::string&, const std::string&, std::int32_t) {
        ++sent;
        return PostResult{"<reply/>", false};
      });
  Soon([&] { window_->Form().close(); });
  // The timer is due but no event loop has turned since it was set, so the window is still open
  // when the call is asked for.
  ASSERT_FALSE(window_->IsClosed());
  EXPECT_EQ(post("https://127.0.0.1/CreateSession", "a=1", 30).text, "");
  EXPECT_EQ(sent, 0);
  EXPECT_TRUE(window_->IsClosed());
  EXPECT_FALSE(window_->InBlockingCall());
  // The call was turned away before it began, and the wait cursor must not be left on the
  // controls.
  EXPECT_EQ(Control<QWidget>("Command4")->cursor().shape(), Qt::ArrowCursor);
}

// Every call of a window runs on the one thread it keeps for them, never on the window's; a
// call that throws hands its exception to the caller and leaves that thread ready for the next.
TEST_F(WindowTest, CallsShareOneThreadAndAFailedCallLeavesItReady) {
  std::vector<std::thread::id> threads;
  // The list is filled on the worker without a lock. That works because RunBlockingCall returns
  // only when the call has ended, so writing and reading never overlap.
  const auto call = [&] { threads.push_back(std::this_thread::get_id()); };
  window_->RunBlockingCall(call);
  EXPECT_THROW(window_->RunBlockingCall([&] {
    // Notes its thread before throwing, so the failed call is the second of the three entries
    // counted below.
    call();
    throw std::runtime_error("refused");
  }),
               std::runtime_error);
  EXPECT_FALSE(window_->InBlockingCall());
  window_->RunBlockingCall(call);
  ASSERT_EQ(threads.size(), 3u);
  EXPECT_NE(threads[0], std::this_thread::get_id());
  EXPECT_EQ(threads[1], threads[0]);
  EXPECT_EQ(threads[2], threads[0]);
}

// ---------------------------------------------------------------------------------------------
// The embedded browser before it exists, and without its module; the desktop's opener.

bool WebEngineMapped() {
  // On Linux this file lists the libraries mapped into the process, which shows whether WebEngine
  // was really loaded, whatever the program says about it. If it cannot be read, the answer is
  // false.
  QFile maps(QStringLiteral("/proc/self/maps"));
  if (!maps.open(QIODevice::ReadOnly)) return false;
  return maps.readAll().contains("libQt6WebEngine");
}

TEST_F(WindowTest, WithoutItsModuleTheBrowserAreaShowsTheAddress) {
  EXPECT_FALSE(WebEngineMapped());
  BrowserPanel& panel = window_->Form().Browser();
  EXPECT_TRUE(panel.findChildren<QWidget*>().isEmpty()) << "the area is an empty panel at start";

  // A file that exists but is no library: loading it fails for another reason than a missing file,
  // and the text shown must tell the two apart.
  const QString notModule = QDir::temp().filePath(QStringLiteral("paydemo_not_a_module.so"));
  {
    QFile file(notModule);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("not a library");
  }
  panel.SetModulePaths({QStringLiteral("/nonexistent/libpaydemo_browser.so"), notModule});
  // Two navigations in a row: the message for S2 has to replace the one for S1, not join it, which
  // the single label and the missing "S1" show below.
  window_->Navigate("https://127.0.0.1:8443/ShowSession?sessionid=S1%26x");
  window_->Navigate("https://127.0.0.1:8443/ShowSession?sessionid=S2");
  QFile::remove(notModule);

  EXPECT_EQ(panel.Browser(), nullptr);
  EXPECT_FALSE(WebEngineMapped());
  QStringList texts;
  for (QLabel* label : panel.findChildren<QLabel*>()) texts << label->text();
  ASSERT_EQ(texts.size(), 1);
  EXPECT_TRUE(texts[0].contains("could not be started")) << texts[0].toStdString();
  EXPECT_TRUE(texts[0].contains("https://127.0.0.1:8443/ShowSession?sessionid=S2"));
  EXPECT_FALSE(texts[0].contains("S1"));
  EXPECT_TRUE(texts[0].contains("/nonexistent/libpaydemo_browser.so"));
  // A module that is there but broken is no missing package.
  EXPECT_FALSE(texts[0].contains("paydemo-browser package")) << texts[0].toStdString();

  // No module anywhere: the package that brings it is named.
  BrowserPanel missing;
  missing.SetModulePaths({QStringLiteral("/nonexistent/libpaydemo_browser.so")});
  missing.Navigate(QUrl(QStringLiteral("https://127.0.0.1:8443/ShowSession?sessionid=S3")));
  const auto labels = missing.findChildren<QLabel*>();
  ASSERT_EQ(labels.size(), 1);
  EXPECT_TRUE(labels[0]->text().contains("sudo apt install paydemo-browser"))
      << labels[0]->text().toStdString();
}

// Chromium's log stays quiet unless the user asked for a level of their own.
TEST(BrowserPanelTest, ChromiumLogIsQuietUnlessTheUserSetsALevel) {
  // An empty or blank setting yields just the quiet level, other flags are kept with the level
  // added behind them, and a setting with its own --log-level is returned unchanged wherever that
  // flag stands in it.
  const struct {
    QByteArray user, started;
  } cases[] = {
      {"", "--log-level=3"},
      {"  ", "--log-level=3"},
      {"--disable-gpu", "--disable-gpu --log-level=3"},
      {"--log-level=0", "--log-level=0"},
      {"--enable-logging --log-level=1 --v=1", "--enable-logging --log-level=1 --v=1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BrowserPanel::ChromiumFlags(c.user), c.started) << c.user.toStdString();
  }
}

// The desktop's opener, as the programs find it: on PATH. Each test gets a folder of its own
// that takes PATH's place, with the openers it puts there.
class DesktopOpenerTest : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    ASSERT_TRUE(dir_.isValid());
    path_ = qgetenv("PATH");
    browser_ = qgetenv("BROWSER");
    // The folder replaces PATH entirely, so the system's own xdg-open cannot be found. The fake
    // scripts must for the same reason use shell built-ins or full paths such as /bin/sleep.
    qputenv("PATH", dir_.path().toUtf8());
  }
  void TearDown() override {
    qputenv("PATH", path_);
    // qgetenv gives a null array for a variable that is not set and an empty one for a variable
    // set to nothing. Testing for null restores each of the two as it was.
    if (browser_.isNull())
      qunsetenv("BROWSER");
    else
      qputenv("BROWSER", browser_);
    WindowTest::TearDown();
  }
  // An xdg-open that notes each address it is given, one per line, and then runs `then`.
  QString FakeOpener(const QString& then) {
    // Writes the script anew each time, so a second call replaces the first opener. The returned
    // path names the log, which exists only once the opener has run.
    QString log = dir_.filePath(QStringLiteral("opened.txt"));
    QFile script(dir_.filePath(QStringLiteral("xdg-open")));
    EXPECT_TRUE(script.open(QIODevice::WriteOnly));
    script.write(
        QStringLiteral("#!/bin/sh\nprintf '%s\\n' \"$*\" >>'%1'\n%2\n").arg(log, then).toUtf8());
    // Closed before use, so that the whole script is on disk when the program runs it.
    script.close();
    // The owner's execute right is what makes the file count as a command on PATH.
    script.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    return log;
  }
  // Opens through the window, as the "Start IE process" delivery does, and waits for the verdict.
  std::pair<bool, QString> OpenAndWait(const std::string& url) {
    window_->OpenInDefaultBrowser(url);
    // The newest one: an earlier one lives on while its failure box is open.
    const auto openers = window_->Form().findChildren<DesktopOpener*>();
    DesktopOpener* opener = openers.isEmpty() ? nullptr : openers.last();
    if (!opener) {
      ADD_FAILURE() << "no opener was started for " << url;
      return {false, {}};
    }
    std::optional<std::pair<bool, QString>> verdict;
    // Connected after the opener was started, which works because the verdict comes later through
    // the event loop. The opener is also the context object, so the connection goes when it does.
    QObject::connect(opener, &DesktopOpener::Finished, opener,
                     [&](bool opened, const QString& reason) { verdict.emplace(opened, reason); });
    // Longer than the opener's own watch time, so an opener that simply keeps running is judged
    // before the test gives up. The waiting loop keeps events turning, without which no verdict
    // would arrive.
    const auto deadline = std::chrono::steady_clock::now() + DesktopOpener::kWatchTime + 5s;
    while (!verdict && std::chrono::steady_clock::now() < deadline) QTest::qWait(20);
    if (!verdict) ADD_FAILURE() << "no verdict on " << url;
    return verdict.value_or(std::pair<bool, QString>{false, {}});
  }
  QMessageBox* FailureBox() {
    return window_->Form().findChild<QMessageBox*>(QStringLiteral("BrowserNotOpenedBox"));
  }

  QTemporaryDir dir_;
  QByteArray path_, browser_;
};

// Of the six addresses only the http and https ones may reach the script. The text $(id) must
// arrive letter for letter, which shows that no shell has read the address on the way.
TEST_F(DesktopOpenerTest, OnlyWebAddressesGoToTheOpenerAsOneArgumentEach) {
  const QString log = FakeOpener(QStringLiteral("exit 0"));
  const std::string addresses[] = {"https://127.0.0.1:8443/ShowSession?sessionid=S1",
                                   "http://localhost/p?a=1&b=$(id)",
                                   "file:///etc/passwd",
                                   "javascript:alert(1)",
                                   "smb://host/share",
                                   "/usr/bin/xterm"};
  for (const std::string& address : addresses) window_->OpenInDefaultBrowser(address);
  QFile opened(log);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // An opener object lives until its work is done, so the absence of any under the form means that
  // the log is complete.
  while (window_->Form().findChild<DesktopOpener*>() && std::chrono::steady_clock::now() < deadline)
    QTest::qWait(20);
  ASSERT_TRUE(opened.open(QIODevice::ReadOnly));
  QStringList lines = QString::fromUtf8(opened.readAll()).split('\n', Qt::SkipEmptyParts);
  // The openers run side by side and may write in either order. Sorting puts "http:" before
  // "https", since the colon comes before the letter s.
  lines.sort();
  EXPECT_EQ(lines, QStringList({"http://localhost/p?a=1&b=$(id)",
                                "https://127.0.0.1:8443/ShowSession?sessionid=S1"}));
  EXPECT_EQ(FailureBox(), nullptr);
}

// A failure the program can see is one box with the address to copy; the window stays usable.
TEST_F(DesktopOpenerTest, AFailedOpenerShowsTheAddressToCopy) {
  const std::string url = "https://127.0.0.1:8443/ShowSession?sessionid=S2";
  const struct {
    const char* what;
    QString opener;                 // the fake opener's last command, or empty for none on PATH
    // In the rows that set this, the fake xdg-open would mostly end the other way: it succeeds
    // where BROWSER fails and fails where BROWSER works. The verdict therefore shows which of the
    // two was used.
    const char* browser = nullptr;  // BROWSER for the real xdg-open, or null
    bool opened;
    const char* reason;  // a piece of it
  } cases[] = {
      {.what = "the opener succeeds",
       .opener = QStringLiteral("exit 0"),
       .opened = true,
       .reason = ""},
      {.what = "the opener fails",
       .opener = QStringLiteral("echo 'no browser' >&2; exit 4"),
       .opened = false,
       .reason = "ended with status 4"},
      {.what = "the opener dies",
       .opener = QStringLiteral("kill -KILL $$"),
       .opened = false,
       .reason = "stopped unexpectedly"},
      {.what = "no opener at all",
       .opener = QString(),
       .opened = false,
       .reason = "xdg-open was not found"},
      {.what = "BROWSER fails",
       .opener = QStringLiteral("exit 0"),
       .browser = "/bin/false",
       .opened = false,
       .reason = "BROWSER command /bin/false ended with status 1: correct BROWSER, or unset it"},
      {.what = "BROWSER starts",
       .opener = QStringLiteral("exit 4"),
       .browser = "/bin/true",
       .opened = true,
       .reason = ""},
      {.what = "BROWSER names nothing there",
       .opener = QStringLiteral("exit 0"),
       .browser = "/nonexistent/browser",
       .opened = false,
       .reason = "BROWSER command /nonexistent/browser was not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Removes the script of the previous row; otherwise the row without an opener would still find
    // one.
    QFile::remove(dir_.filePath(QStringLiteral("xdg-open")));
    if (!c.opener.isEmpty()) FakeOpener(c.opener);
    if (c.browser) qputenv("BROWSER", c.browser);
    const auto [opened, reason] = OpenAndWait(url);
    // Taken back right after the attempt, before any check can leave the test, so the following
    // rows start without it.
    qunsetenv("BROWSER");
    EXPECT_EQ(opened, c.opened) << reason.toStdString();
    EXPECT_TRUE(reason.contains(QLatin1String(c.reason))) << reason.toStdString();
    QMessageBox* box = FailureBox();
    // A box must exist exactly when the opening failed: a silent failure and a box after a success
    // are both wrong.
    ASSERT_EQ(box != nullptr, !c.opened);
    if (!box) continue;
    EXPECT_TRUE(box->isVisible());
    // Not modal, so the operator can keep working in the window while copying the address; the
    // text is selectable for that purpose.
    EXPECT_FALSE(box->isModal());
    EXPECT_EQ(box->textFormat(), Qt::PlainText);
    EXPECT_TRUE(box->text().contains(QStringLiteral("could not be opened")));
    EXPECT_TRUE(box->text().contains(QString::fromStdString(url)));
    EXPECT_TRUE(box->textInteractionFlags() & Qt::TextSelectableByMouse);
    EXPECT_TRUE(window_->Form().isEnabled());
    // Removed by hand, because FailureBox searches by name and would find this box again in the
    // next row.
    delete box;
  }
}

// xdg-open may run as long as the browser it started; by then it is judged a success, and left
// running.
TEST_F(DesktopOpenerTest, AnOpenerStillRunningAfterTheWatchCountsAsOpened) {
  const QString log = FakeOpener(QStringLiteral("/bin/sleep 3; exit 1"));
  // Built directly and not through the window, so that the watch can be cut to 300 ms while the
  // script runs for 3 seconds. The form is its parent, which lets the test see when it goes.
  auto* opener = new DesktopOpener(QUrl(QStringLiteral("https://127.0.0.1/x")), &window_->Form(),
                                   std::chrono::milliseconds(300));
  std::optional<bool> verdict;
  // Connected before Start(), so the verdict cannot be missed. The slot takes only the first
  // argument of the signal, which Qt allows.
  QObject::connect(opener, &DesktopOpener::Finished, opener,
                   [&](bool opened) { verdict = opened; });
  opener->Start();
  const auto start = std::chrono::steady_clock::now();
  while (!verdict && std::chrono::steady_clock::now() - start < 10s) QTest::qWait(20);
  EXPECT_EQ(verdict, std::optional<bool>(true));
  // The verdict must come from the watch at about 300 ms. Two seconds is still before the script's
  // own end at 3 seconds, when it would report status 1.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  // Its late failure is no longer the operator's business.
  while (window_->Form().findChild<DesktopOpener*>() &&
         std::chrono::steady_clock::now() - start < 10s)
    QTest::qWait(50);
  EXPECT_EQ(window_->Form().findChild<DesktopOpener*>(), nullptr);
  EXPECT_EQ(FailureBox(), nullptr);
}

// BROWSER chooses the browser itself, before any desktop handler: each of its commands in turn
// until one takes the address, "%s" where the address goes, and never through a shell.
TEST_F(DesktopOpenerTest, BrowserIsRunDirectlyWithTheAddressWhereItSays) {
  const QString opened = FakeOpener(QStringLiteral("exit 0"));
  const QString browserLog = dir_.filePath(QStringLiteral("browser.txt"));
  QFile script(dir_.filePath(QStringLiteral("my-browser")));
  ASSERT_TRUE(script.open(QIODevice::WriteOnly));
  // Puts each argument in brackets of its own, so the log shows where one ends and the next
  // begins: two arguments give "[a][b]", one with a blank gives "[a b]".
  script.write(QStringLiteral("#!/bin/sh\nfor a; do printf '[%s]' \"$a\"; done >>'%1'\n"
                              "echo >>'%1'\n")
                   .arg(browserLog)
                   .toUtf8());
  script.close();
  script.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  // A quote and a command substitution in the address: a shell would stumble over the first or run
  // the second. The browser must get both as part of one argument, in the encoded form computed
  // below.
  const std::string url = "https://127.0.0.1:8443/ShowSession?sessionid=S'$(id)";
  const QString sent = QUrl(QString::fromStdString(url)).toString(QUrl::FullyEncoded);
  const struct {
    const char* browser;
    QString arguments;  // as the browser got them
  } cases[] = {
      {"my-browser", "[" + sent + "]"},
      {"my-browser --new-window %s", "[--new-window][" + sent + "]"},
      {"my-browser 'a b' --app=%s 100%%", "[a b][--app=" + sent + "][100%]"},
      {"no-such-browser:/bin/false:my-browser %s", "[" + sent + "]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.browser);
    // Each row needs a fresh log, because the script appends and the whole content is compared.
    QFile::remove(browserLog);
    qputenv("BROWSER", c.browser);
    const auto [wasOpened, reason] = OpenAndWait(url);
    EXPECT_TRUE(wasOpened) << reason.toStdString();
    QFile got(browserLog);
    ASSERT_TRUE(got.open(QIODevice::ReadOnly));
    // Shows the rules for the command: without %s the address is added at the end, %s may stand
    // inside an argument, quotes hold words together and %% becomes one percent sign. In the last
    // row two commands fail before my-browser takes the address.
    EXPECT_EQ(QString::fromUtf8(got.readAll()).trimmed(), c.arguments);
  }
  qunsetenv("BROWSER");
  // The script would have created this log on its first run, so its absence means that xdg-open
  // was not called for any row.
  EXPECT_FALSE(QFile::exists(opened)) << "xdg-open was asked too";
  EXPECT_EQ(FailureBox(), nullptr);
}

// The wait for the payer begins once the browser has the page; when it could not be opened,
// once the operator has closed the box with the address, read and copied at leisure.
TEST_F(DesktopOpenerTest, TheWaitForTheBrowserLastsUntilTheFailureBoxIsClosed) {
  FakeOpener(QStringLiteral("exit 0"));
  window_->OpenInDefaultBrowser("https://127.0.0.1:8443/ShowSession?sessionid=S1");
  auto start = std::chrono::steady_clock::now();
  window_->WaitForDefaultBrowser();
  // The fake opener ends at once with success, and the wait has to end with it, without using up
  // the full watch time.
  EXPECT_LT(std::chrono::steady_clock::now() - start, DesktopOpener::kWatchTime);

  FakeOpener(QStringLiteral("exit 3"));
  std::chrono::steady_clock::time_point closedAt;
  bool boxSeen = false;
  QTimer closer;
  QObject::connect(&closer, &QTimer::timeout, [&] {
    if (QMessageBox* box = FailureBox(); box && box->isVisible()) {
      if (!boxSeen) {
        boxSeen = true;
        // The first tick that sees the box only notes it, and the box is closed on the next tick,
        // about 700 ms later. A wait that returned as soon as the box appeared would end before
        // closedAt is set.
        return;  // left open for a while, as an operator reading it does
      }
      closedAt = std::chrono::steady_clock::now();
      box->close();
      closer.stop();
    }
  });
  closer.start(700);
  window_->OpenInDefaultBrowser("https://127.0.0.1:8443/ShowSession?sessionid=S2");
  window_->WaitForDefaultBrowser();
  EXPECT_TRUE(boxSeen);
  // A default time point means that the timer never closed a box, so the wait returned too early.
  ASSERT_NE(closedAt, std::chrono::steady_clock::time_point());
  EXPECT_GE(std::chrono::steady_clock::now(), closedAt);
  QMessageBox* left = FailureBox();
  // A closed box may already be deleted or merely hidden, and either is fine.
  EXPECT_TRUE(!left || !left->isVisible());
}

}  // namespace
}  // namespace paydemo
