#pragma once
// The Qt side of PosWindow: Form1 on screen, its message boxes, the service calls run off the
// window's thread, the pauses of the monitor loop, and the dispatch of Form1's clicks to the
// program's handlers.

#include <QCursor>
#include <QObject>
#include <QPointer>
#include <QString>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "window/embedded_browser.h"
#include "window/form1_window.h"
#include "window/pos_window.h"

class QMessageBox;

namespace paydemo {

class DesktopOpener;

// A 32-bit millisecond count from a 64-bit one, wrapping as GetTickCount does.
constexpr std::uint32_t WrapTickCount(std::uint64_t milliseconds) {
  return static_cast<std::uint32_t>(milliseconds);
}

// The thread that runs a window's service calls, one after the other. It is made at the first
// call and kept: a thread made and ended for every call would cost more CPU than the rest of
// the window's part in it.
class CallThread {
 public:
  CallThread() = default;
  CallThread(const CallThread&) = delete;
  CallThread& operator=(const CallThread&) = delete;
  // Waits for a call still running.
  ~CallThread();

  // Starts `task` on the thread; false when no thread can be had. One task at a time: the next
  // Start comes after WaitUntilIdle.
  bool Start(std::function<void()> task);
  // Returns once the task has ended.
  void WaitUntilIdle();

 private:
  void Serve();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::function<void()> task_;
  bool running_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

class QtPosWindow final : public QObject, public PosWindow {
  Q_OBJECT

 public:
  // `programName` titles the message boxes.
  QtPosWindow(QString programName, int clientHeightTwips,
              const EmbeddedBrowserOptions& browserOptions = {});
  ~QtPosWindow() override;

  Form1Window& Form() { return form_; }
  // Connects Form1's clicks to `events` (not owned; it must outlive the window's event loop).
  void SetEvents(Form1Events* events);

  // The box on screen now, innermost first when boxes are nested; null when there is none.
  QMessageBox* OpenMessageBox() const;
  // True while RunBlockingCall waits for its call.
  bool InBlockingCall() const { return busy_; }
  // Turns true when the window closes, for good: the transport that makes the service calls
  // abandons the exchange in progress on it.
  std::shared_ptr<const std::atomic<bool>> AbandonFlag() const { return abandon_; }

  void ShowMessage(const std::string& text) override;
  void SetCaption(LabelId label, const std::string& text) override;
  std::string Caption(LabelId label) override;
  std::string Text(TextBoxId textBox) override;
  std::string ComboText(ComboId combo) override;
  std::string ComboSelectedItem(ComboId combo) override;
  bool IsChecked(CheckBoxId checkBox) override;
  void EnableButton(ButtonId button) override;
  void Navigate(const std::string& url) override;
  void OpenInDefaultBrowser(const std::string& url) override;
  void WaitForDefaultBrowser() override;
  void ProcessPendingEvents() override;
  void WaitForEvents(std::uint32_t milliseconds) override;
  std::uint32_t TickCount() override;
  bool IsClosed() override { return closed_; }
  void RunBlockingCall(const std::function<void()>& call) override;

 signals:
  // Once, when the window has been closed; every wait and box of this window has ended.
  void Closed();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void OnClosing();
  void RunHandler(const std::function<void()>& handler);
  void UpdateInputFilter();
  void ShowBusy(bool busy);
  // Tells assistive technology, when one listens, that `control` changed between disabled and not.
  static void TellStateChange(QWidget* control);
  template <typename T>
  T* Find(std::string_view name) const;

  QString programName_;
  Form1Window form_;
  Form1Events* events_ = nullptr;
  bool closed_ = false;
  bool busy_ = false;
  bool filtering_ = false;
  // While the handler of the embedded browser's button runs: a page for it is on its way.
  bool browserDue_ = false;
  std::vector<QMessageBox*> boxes_;
  // The default browser's last opening, while it is being watched or its failure box is open.
  QPointer<DesktopOpener> opener_;
  // The cursors that the busy cursor replaced (none when the widget had no cursor of its own).
  std::vector<std::pair<QPointer<QWidget>, std::optional<QCursor>>> cursors_;
  // The controls that report themselves disabled during a call, and whether each was painted so.
  struct HeldControl {
    QPointer<QWidget> widget;
    bool painted;
  };
  std::vector<HeldControl> held_;
  std::shared_ptr<std::atomic<bool>> abandon_ = std::make_shared<std::atomic<bool>>(false);
  // Last, so that it goes first: nothing of the window is destroyed under a call still running.
  CallThread callThread_;
};

}  // namespace paydemo
