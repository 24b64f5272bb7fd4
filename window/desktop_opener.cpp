#include "window/desktop_opener.h"

#include <QCoreApplication>
#include <QMessageBox>
#include <QProcess>
#include <QStandardPaths>
#include <QTimer>
#include <QWidget>

#include "window/message_box_fit.h"

namespace paydemo {

namespace {

constexpr char kOpener[] = "xdg-open";

}  // namespace

DesktopOpener::DesktopOpener(const QUrl& url, QWidget* window, std::chrono::milliseconds watch)
    : QObject(window), url_(url), window_(window), watch_(watch) {}

// An opener still running when the window goes is stopped without a warning: xdg-open may be
// waiting for the browser it started, which is a process of its own and stays open.
DesktopOpener::~DesktopOpener() {
  if (process_ && process_->state() != QProcess::NotRunning) {
    process_->disconnect(this);
    process_->kill();
    process_->waitForFinished(1000);
  }
}

void DesktopOpener::Start() {
  const QString program = QStandardPaths::findExecutable(QString::fromLatin1(kOpener));
  if (program.isEmpty()) {
    // Reported from the event loop, as every other outcome is, so that a caller can connect
    // to Finished after Start.
    QTimer::singleShot(0, this, [this] {
      Fail(QStringLiteral("%1 was not found: install the xdg-utils package "
                          "(sudo apt install xdg-utils)")
               .arg(QString::fromLatin1(kOpener)));
    });
    return;
  }
  process_ = new QProcess(this);
  // What the opener says about its failure belongs on the terminal the program runs in.
  process_->setProcessChannelMode(QProcess::ForwardedChannels);
  // Neither the opener nor a browser it starts may read the program's input.
  process_->setStandardInputFile(QProcess::nullDevice());
  connect(process_, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
    if (error != QProcess::FailedToStart) return;
    Fail(QStringLiteral("%1 could not be started: %2")
             .arg(QString::fromLatin1(kOpener), process_->errorString()));
    deleteLater();
  });
  connect(process_, &QProcess::finished, this, [this](int code, QProcess::ExitStatus status) {
    if (status == QProcess::CrashExit) {
      Fail(QStringLiteral("%1 stopped unexpectedly").arg(QString::fromLatin1(kOpener)));
    } else if (code != 0) {
      // Mostly a desktop without a browser: xdg-open found nothing to hand the address to.
      Fail(QStringLiteral("%1 ended with status %2: install a web browser, or set BROWSER to "
                          "the command of one")
               .arg(QString::fromLatin1(kOpener))
               .arg(code));
    } else {
      Succeed();
    }
    deleteLater();
  });
  // A browser that outlives the watch stays: the opener is not stopped, only no longer judged.
  QTimer::singleShot(watch_, this, &DesktopOpener::Succeed);
  // The address as one argument, never through a shell.
  process_->start(program, {url_.toString(QUrl::FullyEncoded)});
}

void DesktopOpener::Succeed() {
  if (decided_) return;
  decided_ = true;
  emit Finished(true, QString());
}

void DesktopOpener::Fail(const QString& reason) {
  if (decided_) return;
  decided_ = true;
  auto* box = new QMessageBox(QMessageBox::Warning, QCoreApplication::applicationName(),
                              BrowserNotOpenedText(url_, reason), QMessageBox::Ok, window_);
  box->setObjectName(QStringLiteral("BrowserNotOpenedBox"));
  box->setTextFormat(Qt::PlainText);
  // The operator copies the address into a browser by hand.
  box->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  box->setAttribute(Qt::WA_DeleteOnClose);
  // The flow goes on behind it: the payer may still open the page, and a check still works.
  box->setWindowModality(Qt::NonModal);
  ShowWithinScreen(*box);
  emit Finished(false, reason);
  if (!process_) deleteLater();
}

DesktopOpener* OpenInDesktopBrowser(const QUrl& url, QWidget* window) {
  auto* opener = new DesktopOpener(url, window);
  opener->Start();
  return opener;
}

QString BrowserNotOpenedText(const QUrl& url, const QString& reason) {
  return QStringLiteral(
             "The web browser could not be opened (%1).\n\n"
             "Open this address in a web browser to show the payment page:\n%2")
      .arg(reason, url.toString(QUrl::FullyEncoded));
}

}  // namespace paydemo
