#pragma once
// Hands a web address to the user's browser: the commands of BROWSER when it is set, else the
// desktop's opener (xdg-open), and tells the operator when that visibly fails: no such command,
// or each one ending with an error status within a few seconds. The window is never blocked: the
// commands are watched through the event loop, and a failure shows a box that does not stop the
// flow.

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <chrono>
#include <cstddef>
#include <vector>

class QMessageBox;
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

  // A child of `window`, over which the failure box is shown. Deletes itself once the command
  // has ended or the watch is over, whichever is later, and the failure box is closed.
  DesktopOpener(const QUrl& url, QWidget* window, std::chrono::milliseconds watch = kWatchTime);
  ~DesktopOpener() override;

  void Start();

  const QUrl& Url() const { return url_; }
  // Whether Finished has come; whether the failure box is still open.
  bool Decided() const { return decided_; }
  bool BoxOpen() const { return !box_.isNull() && !boxClosed_; }

 signals:
  // Once: whether the address reached a command that did not report failure in the watch time.
  void Finished(bool opened, const QString& reason);
  // The operator closed the failure box.
  void BoxClosed();

 private:
  struct Attempt {
    QString what;     // how the failure box names it
    QString program;  // "" when it was not found
    QStringList arguments;
    QString advice;   // after a failure status
    QString missing;  // when it is not found; "" for `advice`
  };
  void Next();
  void Ended(QProcess* process);
  void BoxGone();
  void Fail(const QString& reason);
  void Succeed();

  QUrl url_;
  QWidget* window_;
  std::chrono::milliseconds watch_;
  std::vector<Attempt> attempts_;
  std::size_t next_ = 0;
  QString lastFailure_;
  QProcess* process_ = nullptr;
  QPointer<QMessageBox> box_;
  bool decided_ = false;
  bool boxClosed_ = false;
};

// The commands that BROWSER names, each with `address` in place (see desktop_opener.cpp).
std::vector<QStringList> BrowserCommands(const QString& browser, const QString& address);

// Starts a DesktopOpener for `url` over `window` and returns it (owned by `window`).
DesktopOpener* OpenInDesktopBrowser(const QUrl& url, QWidget* window);

// The text of the box shown when the browser could not be opened.
QString BrowserNotOpenedText(const QUrl& url, const QString& reason);

}  // namespace paydemo
