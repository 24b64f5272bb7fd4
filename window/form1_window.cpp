#include "window/form1_window.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QCloseEvent>
#include <QComboBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <vector>

#include "window/browser_panel.h"
#include "window/pos_window.h"
#include "window/wrapping_controls.h"

namespace paydemo {

namespace {

enum class Kind { Label, RightLabel, Combo, TextBox, CheckBox, Button, Browser };

struct ComboItem {
  const char* text;
  int data;
};

struct TwipsRect {
  int left, top, width, height;
};

// Assistive technology reads each label's caption as its name, so a status label needs no name
// of its own: it is labelled by the caption beside it, like the text and combo boxes, and says
// what it reports in its description. Inputs take their names from their caption labels too.
struct ControlEntry {
  const char* name;
  Kind kind;
  const char* text;
  TwipsRect at;
  bool enabled = true;
  std::vector<ComboItem> items = {};
  const char* caption = nullptr;  // the label that names it, made before it
  const char* description = nullptr;
};

// The logic's controls take their names from its own enums, so the two cannot drift apart.
template <class Id>
constexpr const char* Name(Id id) {
  return ObjectName(id).data();  // the names are string literals, so they end in a zero
}

// Top to bottom of the operator's panel, then the browser side; also the tab order.
const std::vector<ControlEntry>& Controls() {
  static const std::vector<ControlEntry> controls = {
      {.name = "Label9", .kind = Kind::Label, .text = "Form to use:", .at = {360, 360, 975, 255}},
      {.name = Name(ComboId::Combo1),
       .kind = Kind::Combo,
       .text = "POS_demo_form1",
       .at = {1320, 360, 2895, 315},
       .items =
           {{"(none)", 0}, {"POS_demo_form1", 1}, {"Simple", 2}, {"WholeFoods", 3}, {"Keypad", 0}},
       .caption = "Label9"},
      {.name = "Label15",
       .kind = Kind::Label,
       .text = "(Select from list or type form name)",
       .at = {1320, 720, 2775, 375}},
      {.name = "Label2", .kind = Kind::RightLabel, .text = "Amount:", .at = {480, 1080, 735, 255}},
      {.name = Name(TextBoxId::Amount),
       .kind = Kind::TextBox,
       .text = "1.00",
       .at = {1320, 1080, 732, 288},
       .caption = "Label2"},
      {.name = Name(CheckBoxId::Check1),
       .kind = Kind::CheckBox,
       .text = "Automatically start CheckSession to monitor the results of CreateSession",
       .at = {1320, 1440, 2895, 495}},
      {.name = "Command4",
       .kind = Kind::Button,
       .text = "CreateSession/ Browser Control",
       .at = {360, 2280, 1455, 615}},
      {.name = "Label13",
       .kind = Kind::Label,
       .text = "Create a Session and show it in the Browser Control on the right",
       .at = {2040, 2280, 2415, 615}},
      {.name = "Command1",
       .kind = Kind::Button,
       .text = "CreateSession/ Start IE process",
       .at = {360, 3120, 1452, 612}},
      {.name = "Label6",
       .kind = Kind::Label,
       .text = "Launch a browser with the URL so that the form can be filled.",
       .at = {2040, 3240, 2295, 495}},
      {.name = "Command3",
       .kind = Kind::Button,
       .text = "CreateSession/  Send link via Email",
       .at = {360, 3960, 1452, 612}},
      {.name = "Label5",
       .kind = Kind::Label,
       .text = "Email Address:",
       .at = {2040, 3960, 1815, 255}},
      {.name = Name(TextBoxId::Email),
       .kind = Kind::TextBox,
       .text = "",
       .at = {2040, 4200, 2652, 372},
       .caption = "Label5"},
      {.name = "Command2",
       .kind = Kind::Button,
       .text = "CreateSession/ Send link via SMS",
       .at = {360, 4800, 1452, 612}},
      {.name = "Label4",
       .kind = Kind::Label,
       .text = "Mobile Phone:",
       .at = {2040, 4800, 1215, 375}},
      {.name = Name(TextBoxId::Phone),
       .kind = Kind::TextBox,
       .text = "",
       .at = {2040, 5040, 1575, 372},
       .caption = "Label4"},
      {.name = "Label10",
       .kind = Kind::Label,
       .text = "WaitSeconds:",
       .at = {2280, 5880, 1095, 255}},
      {.name = Name(TextBoxId::WaitSeconds),
       .kind = Kind::TextBox,
       .text = "30",
       .at = {3360, 5880, 492, 288},
       .caption = "Label10"},
      {.name = Name(ButtonId::CheckSession_Button),
       .kind = Kind::Button,
       .text = "CheckSession Results",
       .at = {360, 6120, 1455, 615},
       .enabled = false},
      {.name = "Label11",
       .kind = Kind::Label,
       .text = "WaitForComplete:",
       .at = {2280, 6480, 1455, 255}},
      {.name = Name(ComboId::Combo2),
       .kind = Kind::Combo,
       .text = "Yes",
       .at = {3600, 6480, 732, 315},
       .items = {{"Yes", 1}, {"No", 0}},
       .caption = "Label11"},
      {.name = Name(LabelId::Label14),
       .kind = Kind::Label,
       .text = "(Dont' return intermediate decline information)",
       .at = {2280, 6840, 1935, 375}},
      {.name = Name(ButtonId::CancelSession_Button),
       .kind = Kind::Button,
       .text = "CancelSession",
       .at = {360, 7560, 1455, 495},
       .enabled = false},
      {.name = "Label8",
       .kind = Kind::Label,
       .text = "Monitoring Status:",
       .at = {360, 8520, 2295, 255}},
      {.name = "Label3", .kind = Kind::RightLabel, .text = "ID:", .at = {1080, 8880, 495, 255}},
      {.name = Name(LabelId::ID),
       .kind = Kind::Label,
       .text = "",
       .at = {1680, 8880, 2655, 255},
       .caption = "Label3",
       .description = "Session ID"},
      {.name = "Label1", .kind = Kind::Label, .text = "Approved?", .at = {360, 9240, 855, 255}},
      {.name = Name(LabelId::ApprovedText),
       .kind = Kind::Label,
       .text = "",
       .at = {1320, 9240, 1815, 195},
       .caption = "Label1",
       .description = "Approved status"},
      {.name = "Label12", .kind = Kind::Label, .text = "Completed:", .at = {360, 9600, 975, 375}},
      {.name = Name(LabelId::CompletedText),
       .kind = Kind::Label,
       .text = "no",
       .at = {1320, 9600, 1095, 255},
       .caption = "Label12",
       .description = "Completed status"},
      {.name = "Label7",
       .kind = Kind::Label,
       .text = "Browser Control",
       .at = {8640, 120, 1695, 375}},
      {.name = "WebBrowser1",
       .kind = Kind::Browser,
       .text = "",
       .at = {4920, 480, 8775, 9255},
       .caption = "Label7"},
  };
  return controls;
}

QRect PixelRect(const TwipsRect& r) {
  return QRect(TwipsToPixels(r.left), TwipsToPixels(r.top), TwipsToPixels(r.width),
               TwipsToPixels(r.height));
}

// The layout's twip sizes were made for a small dialog font. Liberation Sans, a sans serif with
// Arial's metrics, at 10 pixels fits every caption in its control; naming the face keeps the
// layout independent of the desktop's own font.
QFont DialogFont() {
  QFont font(QStringLiteral("Liberation Sans"));
  font.setStyleHint(QFont::SansSerif);
  font.setPixelSize(10);
  return font;
}

// Form1 as assistive technology reads it: Qt's own reading of a window, and busy while a call
// runs.
class Form1Accessible : public QAccessibleWidget {
 public:
  explicit Form1Accessible(Form1Window* form) : QAccessibleWidget(form) {}
  QAccessible::State state() const override {
    QAccessible::State state = QAccessibleWidget::state();
    if (const auto* form = static_cast<const Form1Window*>(widget())) state.busy = form->IsBusy();
    return state;
  }
};

QAccessibleInterface* Form1AccessibleFactory(const QString& className, QObject* object) {
  if (className != QLatin1String(Form1Window::staticMetaObject.className())) return nullptr;
  auto* form = qobject_cast<Form1Window*>(object);
  return form ? new Form1Accessible(form) : nullptr;
}

// One maker per kind, of one shape: the widget with what its kind alone decides. Naming and
// placing are the same for every kind and are left to MakeControl.
QWidget* MakeLabel(const ControlEntry& control, Form1Window& form) {
  auto* label = new QLabel(QString::fromUtf8(control.text), &form);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  label->setAlignment((control.kind == Kind::RightLabel ? Qt::AlignRight : Qt::AlignLeft) |
                      Qt::AlignTop);
  return label;
}

QWidget* MakeCombo(const ControlEntry& control, Form1Window& form) {
  const QString text = QString::fromUtf8(control.text);
  auto* combo = new QComboBox(&form);
  combo->setEditable(true);
  // The operator's typing is taken as it is: no completion, and Enter adds nothing.
  combo->setInsertPolicy(QComboBox::NoInsert);
  combo->setCompleter(nullptr);
  for (const ComboItem& item : control.items)
    combo->addItem(QString::fromUtf8(item.text), item.data);
  combo->setCurrentIndex(combo->findText(text));
  combo->setEditText(text);
  combo->lineEdit()->installEventFilter(&form);
  // Only a pick from the list selects an entry. QComboBox would otherwise look the typed
  // text up in its list when editing ends (Tab, a click elsewhere) and select and activate
  // the entry it finds, as though the operator had picked it.
  QObject::disconnect(combo->lineEdit(), &QLineEdit::editingFinished, combo, nullptr);
  return combo;
}

QWidget* MakeTextBox(const ControlEntry& control, Form1Window& form) {
  auto* edit = new QLineEdit(QString::fromUtf8(control.text), &form);
  edit->installEventFilter(&form);
  return edit;
}

QWidget* MakeCheckBox(const ControlEntry& control, Form1Window& form) {
  auto* check = new WrappingCheckBox(QString::fromUtf8(control.text), &form);
  check->setChecked(true);
  return check;
}

QWidget* MakeButton(const ControlEntry& control, Form1Window& form) {
  auto* button = new WrappingPushButton(QString::fromUtf8(control.text), &form);
  button->setAutoDefault(false);
  button->setDefault(false);
  return button;
}

QWidget* MakeBrowser(const ControlEntry&, Form1Window& form) { return new BrowserPanel(&form); }

QWidget* MakeControl(const ControlEntry& control, Form1Window& form) {
  QWidget* (*make)(const ControlEntry&, Form1Window&) = nullptr;
  switch (control.kind) {
    case Kind::Label:
    case Kind::RightLabel:
      make = MakeLabel;
      break;
    case Kind::Combo:
      make = MakeCombo;
      break;
    case Kind::TextBox:
      make = MakeTextBox;
      break;
    case Kind::CheckBox:
      make = MakeCheckBox;
      break;
    case Kind::Button:
      make = MakeButton;
      break;
    case Kind::Browser:
      make = MakeBrowser;
      break;
  }
  QWidget* widget = make(control, form);
  widget->setObjectName(QString::fromUtf8(control.name));
  widget->setGeometry(PixelRect(control.at));
  widget->setEnabled(control.enabled);
  if (control.caption) {
    form.Control<QLabel>(QString::fromLatin1(control.caption))->setBuddy(widget);
  }
  if (control.description) {
    widget->setAccessibleDescription(QString::fromUtf8(control.description));
  }
  return widget;
}

}  // namespace

const TwipsLine Form1Window::kLines[4] = {
    {"Line4", 480, 7320, 4680, 7320},
    {"Line1", 360, 8280, 4560, 8280},
    {"Line3", 360, 5640, 4560, 5640},
    {"Line2", 0, 0, 4200, 0},
};

Form1Window::Form1Window(int clientHeightTwips, QWidget* parent) : QWidget(parent) {
  static const bool factoryInstalled = [] {
    QAccessible::installFactory(Form1AccessibleFactory);
    return true;
  }();
  (void)factoryInstalled;
  setObjectName(QStringLiteral("Form1"));
  setWindowTitle(QStringLiteral("POS Emulator"));
  setFont(DialogFont());
  resize(TwipsToPixels(14055), TwipsToPixels(clientHeightTwips));

  QWidget* previous = nullptr;
  for (const ControlEntry& control : Controls()) {
    QWidget* widget = MakeControl(control, *this);
    if (control.kind == Kind::Browser) browser_ = static_cast<BrowserPanel*>(widget);
    if (widget->focusPolicy() != Qt::NoFocus) {
      if (previous) setTabOrder(previous, widget);
      previous = widget;
    }
  }
}

void Form1Window::SetBusy(bool busy) {
  if (busy == busy_) return;
  busy_ = busy;
  if (QAccessible::isActive()) {
    QAccessible::State changed;
    changed.busy = true;
    QAccessibleStateChangeEvent event(this, changed);
    QAccessible::updateAccessibility(&event);
  }
}

void Form1Window::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setPen(QPen(palette().color(QPalette::WindowText), 1));
  for (const TwipsLine& line : kLines) {
    painter.drawLine(TwipsToPixels(line.x1), TwipsToPixels(line.y1), TwipsToPixels(line.x2),
                     TwipsToPixels(line.y2));
  }
}

void Form1Window::closeEvent(QCloseEvent* event) {
  event->accept();
  emit Closing();
}

// Enter in a text box or a combo box's edit part does nothing: the window has no default button,
// and the combo boxes take no list entry from typed text.
bool Form1Window::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::KeyPress) {
    const int key = static_cast<QKeyEvent*>(event)->key();
    if (key == Qt::Key_Return || key == Qt::Key_Enter) return true;
  }
  return QWidget::eventFilter(watched, event);
}

}  // namespace paydemo
