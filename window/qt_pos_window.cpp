#include "window/qt_pos_window.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QEventLoop>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QWindow>
#include <algorithm>
#include <chrono>
#include <climits>

#include "window/browser_panel.h"
#include "window/desktop_opener.h"

namespace paydemo {

namespace {

QString FromUtf8(const std::string& text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

std::string ToUtf8(const QString& text) { return text.toUtf8().toStdString(); }

// The logic writes line breaks as "\r\n", the messages' own convention; a lone "\r" or
// "\n" breaks the line there too.
QString MessageText(const std::string& text) {
  QString shown = FromUtf8(text);
  shown.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  shown.replace(QLatin1Char('\r'), QLatin1Char('\n'));
  return shown;
}

bool IsInputEvent(QEvent::Type type) {
  switch (type) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove:
    case QEvent::Wheel:
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::ShortcutOverride:
    case QEvent::Shortcut:
    case QEvent::ContextMenu:
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
    case QEvent::TabletPress:
    case QEvent::TabletRelease:
    case QEvent::TabletMove:
    case QEvent::DragEnter:
    case QEvent::DragMove:
    case QEvent::Drop:
    case QEvent::HoverEnter:
    case QEvent::HoverMove:
      return true;
    default:
      return false;
  }
}

}  // namespace

QtPosWindow::QtPosWindow(QString programName, int clientHeightTwips,
                         const EmbeddedBrowserOptions& browserOptions)
    : programName_(std::move(programName)), form_(clientHeightTwips) {
  form_.Browser().SetOptions(browserOptions);
  connect(&form_, &Form1Window::Closing, this, &QtPosWindow::OnClosing);

  // Every handler of the window is connected here.
  const struct {
    const char* button;
    DeliveryMode mode;
  } createButtons[] = {{"Command1", DeliveryMode::ExternalBrowser},
                       {"Command2", DeliveryMode::SmsLink},
                       {"Command3", DeliveryMode::EmailLink},
                       {"Command4", DeliveryMode::EmbeddedBrowser}};
  for (const auto& entry : createButtons) {
    const DeliveryMode mode = entry.mode;
    connect(Find<QPushButton>(entry.button), &QPushButton::clicked, this, [this, mode] {
      if (events_ && !closed_) events_->StartPayment(mode);
    });
  }
  connect(Find<QPushButton>("CheckSession_Button"), &QPushButton::clicked, this, [this] {
    if (events_ && !closed_) events_->CheckSession_Button_Click();
  });
  connect(Find<QPushButton>("CancelSession_Button"), &QPushButton::clicked, this, [this] {
    if (events_ && !closed_) events_->CancelSession_Button_Click();
  });
  // A pick from the list only: typing into the box emits no activated().
  connect(Find<QComboBox>("Combo2"), &QComboBox::activated, this, [this] {
    if (!closed_) Combo2_Click(*this);
  });
}

QtPosWindow::~QtPosWindow() {
  if (!boxes_.empty()) qApp->removeEventFilter(this);
  while (busy_ > 0) EndBlockingCall();
}

void QtPosWindow::SetEvents(Form1Events* events) { events_ = events; }

template <typename T>
T* QtPosWindow::Find(const std::string& name) const {
  return form_.Control<T>(FromUtf8(name));
}

QMessageBox* QtPosWindow::OpenMessageBox() const {
  return boxes_.empty() ? nullptr : boxes_.back();
}

// The box blocks input to Form1 as a modal box does, but through this window's own filter
// rather than Qt's modality: Qt drops the close request of a window that a modal box blocks,
// and the operator must be able to close the program at any time.
void QtPosWindow::ShowMessage(const std::string& text) {
  if (closed_) return;
  QMessageBox box(QMessageBox::NoIcon, programName_, MessageText(text), QMessageBox::Ok, &form_);
  box.setTextFormat(Qt::PlainText);
  box.setWindowModality(Qt::NonModal);
  // Some styles put an icon on the OK button; the box shows no icon at all.
  box.button(QMessageBox::Ok)->setIcon(QIcon());
  QEventLoop loop;
  connect(&box, &QMessageBox::finished, &loop, &QEventLoop::quit);
  connect(this, &QtPosWindow::Closed, &loop, &QEventLoop::quit);
  if (boxes_.empty()) qApp->installEventFilter(this);
  boxes_.push_back(&box);
  box.show();
  box.raise();
  box.activateWindow();
  loop.exec();
  boxes_.erase(std::find(boxes_.begin(), boxes_.end(), &box));
  if (boxes_.empty()) qApp->removeEventFilter(this);
  box.hide();
  if (!closed_ && boxes_.empty()) form_.activateWindow();
}

bool QtPosWindow::eventFilter(QObject* watched, QEvent* event) {
  if (boxes_.empty() || !IsInputEvent(event->type())) return false;
  bool inForm = false;
  if (watched->isWidgetType()) {
    inForm = static_cast<QWidget*>(watched)->window() == &form_;
  } else if (watched->isWindowType()) {
    inForm = watched == form_.windowHandle();
  }
  if (!inForm) return false;
  if (event->type() == QEvent::MouseButtonPress) {
    QMessageBox* box = boxes_.back();
    box->raise();
    box->activateWindow();
    QApplication::beep();
  }
  return true;
}

void QtPosWindow::SetCaption(const std::string& label, const std::string& text) {
  if (auto* widget = Find<QLabel>(label)) {
    widget->setText(FromUtf8(text));
    // Painted now: the logic may block the thread (a service call) or keep it busy right after.
    widget->repaint();
  }
}

std::string QtPosWindow::Caption(const std::string& label) {
  auto* widget = Find<QLabel>(label);
  return widget ? ToUtf8(widget->text()) : std::string();
}

std::string QtPosWindow::Text(const std::string& textBox) {
  auto* widget = Find<QLineEdit>(textBox);
  return widget ? ToUtf8(widget->text()) : std::string();
}

std::string QtPosWindow::ComboText(const std::string& combo) {
  auto* widget = Find<QComboBox>(combo);
  return widget ? ToUtf8(widget->currentText()) : std::string();
}

std::string QtPosWindow::ComboSelectedItem(const std::string& combo) {
  auto* widget = Find<QComboBox>(combo);
  if (!widget || widget->currentIndex() < 0) return std::string();
  return ToUtf8(widget->itemText(widget->currentIndex()));
}

bool QtPosWindow::IsChecked(const std::string& checkBox) {
  auto* widget = Find<QCheckBox>(checkBox);
  return widget && widget->isChecked();
}

void QtPosWindow::EnableButton(const std::string& button) {
  if (auto* widget = Find<QPushButton>(button)) widget->setEnabled(true);
}

void QtPosWindow::Navigate(const std::string& url) {
  if (closed_) return;
  form_.Browser().Navigate(QUrl(FromUtf8(url)));
}

// Only web addresses go to the desktop's opener: it would start whatever program handles any
// other scheme or a local file.
void QtPosWindow::OpenInDefaultBrowser(const std::string& url) {
  if (closed_) return;
  const QUrl address(FromUtf8(url), QUrl::StrictMode);
  const QString scheme = address.scheme().toLower();
  if (!address.isValid() || (scheme != QLatin1String("https") && scheme != QLatin1String("http")))
    return;
  OpenInDesktopBrowser(address, &form_);
}

void QtPosWindow::ProcessPendingEvents() { QCoreApplication::processEvents(QEventLoop::AllEvents); }

void QtPosWindow::WaitForEvents(std::uint32_t milliseconds) {
  if (closed_) return;
  if (milliseconds == 0) {
    ProcessPendingEvents();
    return;
  }
  // The thread sleeps in the event loop until an event or the deadline comes.
  QEventLoop loop;
  QTimer deadline;
  deadline.setSingleShot(true);
  deadline.setTimerType(Qt::PreciseTimer);
  connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
  connect(this, &QtPosWindow::Closed, &loop, &QEventLoop::quit);
  deadline.start(static_cast<int>(std::min<std::uint32_t>(milliseconds, INT_MAX)));
  loop.exec();
}

std::uint32_t QtPosWindow::TickCount() {
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  return WrapTickCount(static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now).count()));
}

void QtPosWindow::BeginBlockingCall() {
  if (busy_++ == 0) QApplication::setOverrideCursor(Qt::WaitCursor);
  form_.repaint();
  // Lets the pending paints and the cursor reach the screen; input waits until the call is over.
  QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
}

void QtPosWindow::EndBlockingCall() {
  if (busy_ > 0 && --busy_ == 0) QApplication::restoreOverrideCursor();
}

void QtPosWindow::OnClosing() {
  if (closed_) return;
  closed_ = true;
  for (QMessageBox* box : boxes_) box->hide();
  while (busy_ > 0) EndBlockingCall();
  emit Closed();
}

}  // namespace paydemo
