#include "window/qt_pos_window.h"

#include <sys/eventfd.h>
#include <unistd.h>
#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QEventLoop>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSocketNotifier>
#include <QTimer>
#include <QWindow>
#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "core/file_io.h"
#include "window/browser_panel.h"
#include "window/desktop_opener.h"
#include "window/message_box_fit.h"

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
    case QEvent::InputMethod:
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

CallThread::~CallThread() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool CallThread::Start(std::function<void()> task) {
  std::unique_lock lock(mutex_);
  if (!thread_.joinable()) {
    try {
      thread_ = std::thread([this] { Serve(); });
    } catch (const std::system_error&) {
      return false;
    }
  }
  task_ = std::move(task);
  running_ = true;
  lock.unlock();
  wake_.notify_all();
  return true;
}

void CallThread::WaitUntilIdle() {
  std::unique_lock lock(mutex_);
  wake_.wait(lock, [this] { return !running_; });
}

void CallThread::Serve() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || task_; });
    if (!task_) return;
    {
      const std::function<void()> task = std::move(task_);
      task_ = nullptr;
      lock.unlock();
      task();
      // Released here, before the caller hears that the task has ended.
    }
    lock.lock();
    running_ = false;
    wake_.notify_all();
  }
}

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
      if (!events_) return;
      browserDue_ = mode == DeliveryMode::EmbeddedBrowser;
      RunHandler([&] { events_->StartPayment(mode); });
      browserDue_ = false;
    });
  }
  connect(Find<QPushButton>(ObjectName(ButtonId::CheckSession_Button)), &QPushButton::clicked, this,
          [this] {
            if (events_) RunHandler([&] { events_->CheckSession_Button_Click(); });
          });
  connect(Find<QPushButton>(ObjectName(ButtonId::CancelSession_Button)), &QPushButton::clicked,
          this, [this] {
            if (events_) RunHandler([&] { events_->CancelSession_Button_Click(); });
          });
  // A pick from the list only: typing into the box emits no activated().
  connect(Find<QComboBox>(ObjectName(ComboId::Combo2)), &QComboBox::activated, this,
          [this] { RunHandler([&] { Combo2_Click(*this); }); });
}

// Handlers run inside Qt's event dispatch, which no exception may cross. One that fails ends
// there: the operator is told why, and the window stays open for the next click.
void QtPosWindow::RunHandler(const std::function<void()>& handler) {
  if (closed_) return;
  std::exception_ptr failure;
  try {
    handler();
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) return;
  try {
    std::string why = "unknown error";
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      why = e.what();
    } catch (...) {
    }
    std::fprintf(stderr, "%s: the action failed: %s\n", programName_.toUtf8().constData(),
                 why.c_str());
    std::fflush(stderr);
    ShowMessage("The action failed: " + why);
  } catch (...) {
    std::fputs("paydemo: the action failed\n", stderr);
  }
}

QtPosWindow::~QtPosWindow() {
  if (filtering_) qApp->removeEventFilter(this);
  ShowBusy(false);
}

void QtPosWindow::SetEvents(Form1Events* events) { events_ = events; }

template <typename T>
T* QtPosWindow::Find(std::string_view name) const {
  return form_.Control<T>(QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size())));
}

QMessageBox* QtPosWindow::OpenMessageBox() const {
  return boxes_.empty() ? nullptr : boxes_.back();
}

// The box blocks input to Form1 as a modal box does, but through this window's own filter
// rather than Qt's modality: Qt drops the close request of a window that a modal box blocks,
// and the operator must be able to close the program at any time. A service call in flight
// blocks Form1's controls through the same filter, for the same reason.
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
  boxes_.push_back(&box);
  UpdateInputFilter();
  ShowWithinScreen(box);
  box.raise();
  box.activateWindow();
  loop.exec();
  boxes_.erase(std::find(boxes_.begin(), boxes_.end(), &box));
  UpdateInputFilter();
  box.hide();
  if (!closed_ && boxes_.empty()) form_.activateWindow();
}

void QtPosWindow::UpdateInputFilter() {
  const bool wanted = !boxes_.empty() || busy_;
  if (wanted == filtering_) return;
  filtering_ = wanted;
  if (wanted) {
    qApp->installEventFilter(this);
  } else {
    qApp->removeEventFilter(this);
  }
}

bool QtPosWindow::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::Paint) {
    for (HeldControl& held : held_) {
      if (held.widget == watched) held.painted = true;
    }
    return false;
  }
  if (!IsInputEvent(event->type())) return false;
  if (boxes_.empty()) {
    // During a call only Form1's own controls are held; the embedded browser is where the payer
    // may be paying meanwhile, so its input passes.
    if (!busy_ || !watched->isWidgetType()) return false;
    // Tab only moves the focus, and is how a keyboard reaches the page.
    if (event->type() == QEvent::KeyPress || event->type() == QEvent::KeyRelease) {
      const auto* key = static_cast<QKeyEvent*>(event);
      if ((key->key() == Qt::Key_Tab || key->key() == Qt::Key_Backtab) &&
          (key->modifiers() & ~Qt::ShiftModifier) == Qt::NoModifier) {
        return false;
      }
    }
    auto* widget = static_cast<QWidget*>(watched);
    BrowserPanel& browser = form_.Browser();
    return widget->window() == &form_ && widget != &browser && !browser.isAncestorOf(widget);
  }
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

void QtPosWindow::SetCaption(LabelId label, const std::string& text) {
  if (auto* widget = Find<QLabel>(ObjectName(label))) {
    widget->setText(FromUtf8(text));
    // Painted now: the logic may keep the thread busy right after.
    widget->repaint();
  }
}

std::string QtPosWindow::Caption(LabelId label) {
  auto* widget = Find<QLabel>(ObjectName(label));
  return widget ? ToUtf8(widget->text()) : std::string();
}

std::string QtPosWindow::Text(TextBoxId textBox) {
  auto* widget = Find<QLineEdit>(ObjectName(textBox));
  return widget ? ToUtf8(widget->text()) : std::string();
}

std::string QtPosWindow::ComboText(ComboId combo) {
  auto* widget = Find<QComboBox>(ObjectName(combo));
  return widget ? ToUtf8(widget->currentText()) : std::string();
}

std::string QtPosWindow::ComboSelectedItem(ComboId combo) {
  auto* widget = Find<QComboBox>(ObjectName(combo));
  if (!widget || widget->currentIndex() < 0) return std::string();
  return ToUtf8(widget->itemText(widget->currentIndex()));
}

bool QtPosWindow::IsChecked(CheckBoxId checkBox) {
  auto* widget = Find<QCheckBox>(ObjectName(checkBox));
  return widget && widget->isChecked();
}

void QtPosWindow::EnableButton(ButtonId button) {
  if (auto* widget = Find<QPushButton>(ObjectName(button))) widget->setEnabled(true);
}

void QtPosWindow::Navigate(const std::string& url) {
  if (closed_) return;
  form_.Browser().Navigate(QUrl(FromUtf8(url)));
}

// Only web addresses go to the desktop's opener: it would start whatever program handles any
// other scheme or a local file.
void QtPosWindow::OpenInDefaultBrowser(const std::string& url) {
  if (closed_) return;
  // An earlier opening's box is not this one's to wait for.
  opener_ = nullptr;
  const QUrl address(FromUtf8(url), QUrl::StrictMode);
  const QString scheme = address.scheme().toLower();
  if (!address.isValid() || (scheme != QLatin1String("https") && scheme != QLatin1String("http")))
    return;
  opener_ = OpenInDesktopBrowser(address, &form_);
}

void QtPosWindow::WaitForDefaultBrowser() {
  DesktopOpener* opener = opener_;
  if (closed_ || !opener || (opener->Decided() && !opener->BoxOpen())) return;
  QEventLoop loop;
  connect(opener, &DesktopOpener::Finished, &loop, [&loop](bool opened) {
    if (opened) loop.quit();
  });
  connect(opener, &DesktopOpener::BoxClosed, &loop, &QEventLoop::quit);
  connect(opener, &QObject::destroyed, &loop, &QEventLoop::quit);
  connect(this, &QtPosWindow::Closed, &loop, &QEventLoop::quit);
  loop.exec();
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

// The call runs on a worker thread while this thread runs a local event loop, so the window
// keeps painting and its browser keeps working; the logic still sees one synchronous call.
void QtPosWindow::RunBlockingCall(const std::function<void()>& call) {
  if (closed_ || busy_) {
    // Form1 takes no input during a call, so no handler can start a second one; should one be
    // reached anyway it is not sent, rather than two exchanges racing for the same session.
    return;
  }
  busy_ = true;
  UpdateInputFilter();
  ShowBusy(true);
  const auto done = [this] {
    busy_ = false;
    ShowBusy(false);
    UpdateInputFilter();
  };
  // Pending paints reach the screen before the call starts; a close already due (a timer's, a
  // queued one) is taken here too, and then nothing is sent. Nothing else is repainted: the busy
  // state changes no pixel of Form1, and painting the whole window would cost more CPU than the
  // rest of the call's bracket together.
  QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
  if (closed_) {
    done();
    return;
  }

  std::exception_ptr failure;
  const auto run = [&] {
    try {
      call();
    } catch (...) {
      failure = std::current_exception();
    }
  };
  QEventLoop loop;
  connect(this, &QtPosWindow::Closed, &loop, &QEventLoop::quit);
  // The call thread wakes this thread through an eventfd, not through an event posted to Qt's
  // queue: nothing it allocates is then handled here, and the read orders what it did before
  // this thread goes on in a way that tools such as ThreadSanitizer can follow.
  const FileDescriptor wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  std::optional<QSocketNotifier> woken;
  bool started = false;
  if (wake.valid()) {
    woken.emplace(wake.get(), QSocketNotifier::Read);
    connect(&*woken, &QSocketNotifier::activated, &loop, [&] {
      std::uint64_t count = 0;
      if (::read(wake.get(), &count, sizeof count) == sizeof count) loop.quit();
    });
    started = callThread_.Start([&] {
      run();
      const std::uint64_t one = 1;
      // An eventfd's counter takes this write unless it is near 2^64; it cannot fail here.
      (void)!::write(wake.get(), &one, sizeof one);
    });
  }
  if (started) {
    // The first page for the embedded browser comes after this call: the browser's slow start
    // (the OpenGL context, WebEngine loaded) is done while the service answers, not after.
    if (browserDue_) {
      QTimer::singleShot(0, &form_.Browser(), [this] {
        if (!closed_) form_.Browser().Prepare();
      });
    }
    loop.exec();
    // After a close the transport sees the abandon flag within a tenth of a second and the call
    // ends; the window is already gone, so nothing waits on the screen meanwhile.
    callThread_.WaitUntilIdle();
  } else {
    // No thread (or no descriptor) to be had: the call blocks this thread instead, the window
    // held until it ends.
    run();
  }
  done();
  if (failure) std::rethrow_exception(failure);
}

void QtPosWindow::ShowBusy(bool busy) {
  if (!busy) {
    for (auto& [widget, cursor] : cursors_) {
      if (!widget) continue;
      if (cursor) {
        widget->setCursor(*cursor);
      } else {
        widget->unsetCursor();
      }
    }
    cursors_.clear();
    for (const HeldControl& held : held_) {
      if (!held.widget) continue;
      held.widget->setAttribute(Qt::WA_Disabled, false);
      TellStateChange(held.widget);
      // Painted while held, it shows as disabled until painted again.
      if (held.painted) held.widget->update();
    }
    held_.clear();
    form_.SetBusy(false);
    return;
  }
  // Over Form1's controls only, not as the application's override cursor: over the browser the
  // page's own cursors keep telling the payer what can be clicked. A widget without a cursor of
  // its own shows its parent's, so Form1 takes the busy one and the few controls that have one
  // (the text boxes' I-beam) give theirs up meanwhile: a few widgets changed at every call
  // rather than every one.
  BrowserPanel& browser = form_.Browser();
  const auto keep = [this](QWidget* widget) {
    cursors_.emplace_back(widget, widget->testAttribute(Qt::WA_SetCursor)
                                      ? std::optional<QCursor>(widget->cursor())
                                      : std::nullopt);
  };
  keep(&form_);
  form_.setCursor(Qt::WaitCursor);
  // The panel would take the busy cursor from Form1 where no page covers it.
  if (!browser.testAttribute(Qt::WA_SetCursor)) {
    keep(&browser);
    browser.setCursor(Qt::ArrowCursor);
  }
  form_.SetBusy(true);
  for (QWidget* widget : form_.findChildren<QWidget*>()) {
    if (widget == &browser || widget->window() != &form_ || browser.isAncestorOf(widget)) continue;
    if (widget->testAttribute(Qt::WA_SetCursor)) {
      keep(widget);
      widget->unsetCursor();
    }
    // The controls that take input say that they do not, for now. The flag alone is set, not
    // setEnabled(false): that would move the focus away from the button just pressed and
    // repaint every control greyed for the moment a call lasts.
    if (widget->isEnabled() && widget->focusPolicy() != Qt::NoFocus) {
      held_.push_back({widget, false});
      widget->setAttribute(Qt::WA_Disabled, true);
      TellStateChange(widget);
    }
  }
}

void QtPosWindow::TellStateChange(QWidget* control) {
  if (!QAccessible::isActive()) return;
  QAccessible::State changed;
  changed.disabled = true;
  QAccessibleStateChangeEvent event(control, changed);
  QAccessible::updateAccessibility(&event);
}

void QtPosWindow::OnClosing() {
  if (closed_) return;
  closed_ = true;
  abandon_->store(true);
  for (QMessageBox* box : boxes_) box->hide();
  ShowBusy(false);
  emit Closed();
}

}  // namespace paydemo
