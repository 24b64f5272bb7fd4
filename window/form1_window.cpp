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

struct ControlEntry {
  const char* name;
  Kind kind;
  const char* text;
  int left, top, width, height;  // twips
  bool enabled = true;
  std::vector<ComboItem> items = {};
};

// The logic's controls take their names from its own enums, so the two cannot drift apart.
template <class Id>
constexpr const char* Name(Id id) {
  return ObjectName(id).data();  // the names are string literals, so they end in a zero
}

// Top to bottom of the operator's panel, then the browser side; also the tab order.
const std::vector<ControlEntry>& Controls() {
  static const std::vector<ControlEntry> controls = {
      {"Label9", Kind::Label, "Form to use:", 360, 360, 975, 255},
      {Name(ComboId::Combo1),
       Kind::Combo,
       "POS_demo_form1",
       1320,
       360,
       2895,
       315,
       true,
       {{"(none)", 0}, {"POS_demo_form1", 1}, {"Simple", 2}, {"WholeFoods", 3}, {"Keypad", 0}}},
      {"Label15", Kind::Label, "(Select from list or type form name)", 1320, 720, 2775, 375},
      {"Label2", Kind::RightLabel, "Amount:", 480, 1080, 735, 255},
      {Name(TextBoxId::Amount), Kind::TextBox, "1.00", 1320, 1080, 732, 288},
      {Name(CheckBoxId::Check1), Kind::CheckBox,
       "Automatically start CheckSession to monitor the results of CreateSession", 1320, 1440, 2895,
       495},
      {"Command4", Kind::Button, "CreateSession/ Browser Control", 360, 2280, 1455, 615},
      {"Label13", Kind::Label, "Create a Session and show it in the Browser Control on the right",
       2040, 2280, 2415, 615},
      {"Command1", Kind::Button, "CreateSession/ Start IE process", 360, 3120, 1452, 612},
      {"Label6", Kind::Label, "Launch a browser with the URL so that the form can be filled.", 2040,
       3240, 2295, 495},
      {"Command3", Kind::Button, "CreateSession/  Send link via Email", 360, 3960, 1452, 612},
      {"Label5", Kind::Label, "Email Address:", 2040, 3960, 1815, 255},
      {Name(TextBoxId::Email), Kind::TextBox, "", 2040, 4200, 2652, 372},
      {"Command2", Kind::Button, "CreateSession/ Send link via SMS", 360, 4800, 1452, 612},
      {"Label4", Kind::Label, "Mobile Phone:", 2040, 4800, 1215, 375},
      {Name(TextBoxId::Phone), Kind::TextBox, "", 2040, 5040, 1575, 372},
      {"Label10", Kind::Label, "WaitSeconds:", 2280, 5880, 1095, 255},
      {Name(TextBoxId::WaitSeconds), Kind::TextBox, "30", 3360, 5880, 492, 288},
      {Name(ButtonId::CheckSession_Button), Kind::Button, "CheckSession Results", 360, 6120, 1455,
       615, false},
      {"Label11", Kind::Label, "WaitForComplete:", 2280, 6480, 1455, 255},
      {Name(ComboId::Combo2),
       Kind::Combo,
       "Yes",
       3600,
       6480,
       732,
       315,
       true,
       {{"Yes", 1}, {"No", 0}}},
      {Name(LabelId::Label14), Kind::Label, "(Dont' return intermediate decline information)", 2280,
       6840, 1935, 375},
      {Name(ButtonId::CancelSession_Button), Kind::Button, "CancelSession", 360, 7560, 1455, 495,
       false},
      {"Label8", Kind::Label, "Monitoring Status:", 360, 8520, 2295, 255},
      {"Label3", Kind::RightLabel, "ID:", 1080, 8880, 495, 255},
      {Name(LabelId::ID), Kind::Label, "", 1680, 8880, 2655, 255},
      {"Label1", Kind::Label, "Approved?", 360, 9240, 855, 255},
      {Name(LabelId::ApprovedText), Kind::Label, "", 1320, 9240, 1815, 195},
      {"Label12", Kind::Label, "Completed:", 360, 9600, 975, 375},
      {Name(LabelId::CompletedText), Kind::Label, "no", 1320, 9600, 1095, 255},
      {"Label7", Kind::Label, "Browser Control", 8640, 120, 1695, 375},
      {"WebBrowser1", Kind::Browser, "", 4920, 480, 8775, 9255},
  };
  return controls;
}

// Assistive technology reads each label's caption as its name, so a status label needs no name
// of its own: it is labelled by the caption beside it, like the text and combo boxes, and says
// what it reports in its description. Inputs take their names from their caption labels too.
struct CaptionOf {
  const char* caption;
  const char* control;
};
constexpr CaptionOf kCaptions[] = {
    {"Label9", Name(ComboId::Combo1)},
    {"Label2", Name(TextBoxId::Amount)},
    {"Label5", Name(TextBoxId::Email)},
    {"Label4", Name(TextBoxId::Phone)},
    {"Label10", Name(TextBoxId::WaitSeconds)},
    {"Label11", Name(ComboId::Combo2)},
    {"Label3", Name(LabelId::ID)},
    {"Label1", Name(LabelId::ApprovedText)},
    {"Label12", Name(LabelId::CompletedText)},
    {"Label7", "WebBrowser1"},
};

struct Purpose {
  const char* control;
  const char* description;
};
constexpr Purpose kStatusPurposes[] = {
    {Name(LabelId::ID), "Session ID"},
    {Name(LabelId::ApprovedText), "Approved status"},
    {Name(LabelId::CompletedText), "Completed status"},
};

QRect PixelRect(const ControlEntry& c) {
  return QRect(TwipsToPixels(c.left), TwipsToPixels(c.top), TwipsToPixels(c.width),
               TwipsToPixels(c.height));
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
    const QString text = QString::fromUtf8(control.text);
    QWidget* widget = nullptr;
    switch (control.kind) {
      case Kind::Label:
      case Kind::RightLabel: {
        auto* label = new QLabel(text, this);
        label->setTextFormat(Qt::PlainText);
        label->setWordWrap(true);
        label->setAlignment((control.kind == Kind::RightLabel ? Qt::AlignRight : Qt::AlignLeft) |
                            Qt::AlignTop);
        widget = label;
        break;
      }
      case Kind::Combo: {
        auto* combo = new QComboBox(this);
        combo->setEditable(true);
        // The operator's typing is taken as it is: no completion, and Enter adds nothing.
        combo->setInsertPolicy(QComboBox::NoInsert);
        combo->setCompleter(nullptr);
        for (const ComboItem& item : control.items)
          combo->addItem(QString::fromUtf8(item.text), item.data);
        combo->setCurrentIndex(combo->findText(text));
        combo->setEditText(text);
        combo->lineEdit()->installEventFilter(this);
        // Only a pick from the list selects an entry. QComboBox would otherwise look the typed
        // text up in its list when editing ends (Tab, a click elsewhere) and select and activate
        // the entry it finds, as though the operator had picked it.
        QObject::disconnect(combo->lineEdit(), &QLineEdit::editingFinished, combo, nullptr);
        widget = combo;
        break;
      }
      case Kind::TextBox: {
        auto* edit = new QLineEdit(text, this);
        edit->installEventFilter(this);
        widget = edit;
        break;
      }
      case Kind::CheckBox: {
        auto* check = new WrappingCheckBox(text, this);
        check->setChecked(true);
        widget = check;
        break;
      }
      case Kind::Button: {
        auto* button = new WrappingPushButton(text, this);
        button->setAutoDefault(false);
        button->setDefault(false);
        widget = button;
        break;
      }
      case Kind::Browser:
        browser_ = new BrowserPanel(this);
        widget = browser_;
        break;
    }
    widget->setObjectName(QString::fromUtf8(control.name));
    widget->setGeometry(PixelRect(control));
    widget->setEnabled(control.enabled);
    if (widget->focusPolicy() != Qt::NoFocus) {
      if (previous) setTabOrder(previous, widget);
      previous = widget;
    }
  }

  for (const CaptionOf& entry : kCaptions) {
    Control<QLabel>(QString::fromLatin1(entry.caption))
        ->setBuddy(Control<QWidget>(QString::fromLatin1(entry.control)));
  }
  for (const Purpose& entry : kStatusPurposes) {
    Control<QLabel>(QString::fromLatin1(entry.control))
        ->setAccessibleDescription(QString::fromUtf8(entry.description));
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
