#pragma once
// Hands a web address to the desktop's opener (xdg-open), which starts the user's browser, and
// tells the operator when that visibly fails: no opener installed, or the opener ending with an
// error status within a few seconds. The window is never blocked: the opener is watched through
// the event loop, and a failure shows a box that does not stop the flow.

#include <QObject>
#include <QString>
#include <QUrl>
#include <chrono>

class QProcess;
class QWidget;

namespace paydemo {

class DesktopOpener : public QObject {
  Q_OBJECT

 public:
  // How long the opener is watched. A browser that xdg-open starts itself can keep xdg-open
  // running for as long as the browser runs, so an opener still running by then counts as
  // success.
  static constexpr std::chrono::milliseconds kWatchTime{5000};

  // A child of `window`, over which the failure box is shown. Deletes itself once the opener
  // has ended or the watch is over, whichever is later.
  DesktopOpener(const QUrl& url, QWidget* window, std::chrono::milliseconds watch = kWatchTime);
  ~DesktopOpener() override;

  void Start();

  const QUrl& Url() const { return url_; }

 signals:
  // Once: whether the address reached an opener that did not report failure in the watch time.
  void Finished(bool opened, const QString& reason);

 private:
  void Fail(const QString& reason);
  void Succeed();

  QUrl url_;
  QWidget* window_;
  std::chrono::milliseconds watch_;
  QProcess* process_ = nullptr;
  bool decided_ = false;
};

// Starts a DesktopOpener for `url` over `window` and returns it (owned by `window`).
DesktopOpener* OpenInDesktopBrowser(const QUrl& url, QWidget* window);

// The text of the box shown when the browser could not be opened.
QString BrowserNotOpenedText(const QUrl& url, const QString& reason);

}  // namespace paydemo
