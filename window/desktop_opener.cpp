#include "window/desktop_opener.h"

#include <wordexp.h>

#include <QCoreApplication>
#include <QMessageBox>
#include <QProcess>
#include <QStandardPaths>
#include <QTimer>
#include <QWidget>
#include <utility>
#include <vector>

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
  if (box_) box_->disconnect(this);
}

// BROWSER, by the convention that desktops without an opener of their own follow: commands
// separated by ":", tried in turn; "%s" in a command stands for the address ("%%" for a "%"),
// and a command without it gets the address as its last argument. Each command is split into
// words as the shell would (wordexp, never running a command substitution in it), and the
// address is put in after that: it stays one argument whatever it holds. A command that cannot
// be split is left out.
std::vector<QStringList> BrowserCommands(const QString& browser, const QString& address) {
  std::vector<QStringList> commands;
  for (const QString& command : browser.split(QLatin1Char(':'), Qt::SkipEmptyParts)) {
    wordexp_t split{};
    const QByteArray text = command.toLocal8Bit();
    const int failed = ::wordexp(text.constData(), &split, WRDE_NOCMD);
    QStringList words;
    if (failed == 0) {
      for (std::size_t i = 0; i < split.we_wordc; ++i) {
        words.append(QString::fromLocal8Bit(split.we_wordv[i]));
      }
    }
    if (failed == 0 || failed == WRDE_NOSPACE) ::wordfree(&split);
    if (words.isEmpty()) continue;
    bool placed = false;
    for (QString& word : words) {
      QString expanded;
      for (qsizetype i = 0; i < word.size(); ++i) {
        if (word[i] == QLatin1Char('%') && i + 1 < word.size()) {
          if (word[i + 1] == QLatin1Char('s')) {
            expanded += address;
            placed = true;
            ++i;
            continue;
          }
          if (word[i + 1] == QLatin1Char('%')) {
            expanded += QLatin1Char('%');
            ++i;
            continue;
          }
        }
        expanded += word[i];
      }
      word = expanded;
    }
    if (!placed) words.append(address);
    commands.push_back(std::move(words));
  }
  return commands;
}

void DesktopOpener::Start() {
  const QString address = url_.toString(QUrl::FullyEncoded);
  const QString browser = qEnvironmentVariable("BROWSER");
  if (!browser.trimmed().isEmpty()) {
    // The user's own choice comes first: xdg-open would ask the desktop's handler before it.
    for (QStringList& words : BrowserCommands(browser, address)) {
      Attempt attempt;
      attempt.what = QStringLiteral("BROWSER command %1").arg(words.first());
      attempt.program = QStandardPaths::findExecutable(words.first());
      words.removeFirst();
      attempt.arguments = std::move(words);
      attempt.advice = QStringLiteral("correct BROWSER, or unset it to use the desktop's browser");
      attempts_.push_back(std::move(attempt));
    }
    if (attempts_.empty()) {
      QTimer::singleShot(0, this, [this] {
        Fail(
            QStringLiteral("BROWSER names no command: correct BROWSER, or unset it to use the "
                           "desktop's browser"));
      });
      return;
    }
  } else {
    Attempt attempt;
    attempt.what = QString::fromLatin1(kOpener);
    attempt.program = QStandardPaths::findExecutable(QString::fromLatin1(kOpener));
    attempt.arguments = {address};
    attempt.advice = QStringLiteral("install a web browser, or set BROWSER to the command of one");
    attempt.missing = QStringLiteral(
        "install the xdg-utils package (sudo apt install xdg-utils), "
        "or set BROWSER to the command of a web browser");
    attempts_.push_back(std::move(attempt));
  }
  // A browser that outlives the watch stays: the opener is not stopped, only no longer judged.
  QTimer::singleShot(watch_, this, &DesktopOpener::Succeed);
  // Reported from the event loop, as every other outcome is, so that a caller can connect to
  // Finished after Start.
  QTimer::singleShot(0, this, &DesktopOpener::Next);
}

// The next command, after the one before failed; the last failure is the one reported.
void DesktopOpener::Next() {
  if (decided_) return;
  while (next_ < attempts_.size() && attempts_[next_].program.isEmpty()) {
    lastFailure_ = QStringLiteral("%1 was not found: %2")
                       .arg(attempts_[next_].what, attempts_[next_].missing.isEmpty()
                                                       ? attempts_[next_].advice
                                                       : attempts_[next_].missing);
    ++next_;
  }
  if (next_ >= attempts_.size()) {
    Fail(lastFailure_);
    return;
  }
  const Attempt& attempt = attempts_[next_++];
  auto* process = new QProcess(this);
  process_ = process;
  // What the opener says about its failure belongs on the terminal the program runs in.
  process->setProcessChannelMode(QProcess::ForwardedChannels);
  // Neither the opener nor a browser it starts may read the program's input.
  process->setStandardInputFile(QProcess::nullDevice());
  const QString what = attempt.what;
  const QString advice = attempt.advice;
  connect(process, &QProcess::errorOccurred, this,
          [this, process, what](QProcess::ProcessError error) {
            if (error != QProcess::FailedToStart) return;
            lastFailure_ =
                QStringLiteral("%1 could not be started: %2").arg(what, process->errorString());
            Ended(process);
          });
  connect(process, &QProcess::finished, this,
          [this, process, what, advice](int code, QProcess::ExitStatus status) {
            if (status == QProcess::CrashExit) {
              lastFailure_ = QStringLiteral("%1 stopped unexpectedly").arg(what);
            } else if (code != 0) {
              // Mostly a desktop without a browser: nothing took the address.
              lastFailure_ =
                  QStringLiteral("%1 ended with status %2: %3").arg(what).arg(code).arg(advice);
            } else {
              process_ = nullptr;
              process->deleteLater();
              Succeed();
              if (!box_ || boxClosed_) deleteLater();
              return;
            }
            Ended(process);
          });
  // The address as one argument, never through a shell.
  process->start(attempt.program, attempt.arguments);
}

void DesktopOpener::Ended(QProcess* process) {
  if (process_ == process) process_ = nullptr;
  process->deleteLater();
  if (decided_) {
    if (!box_ || boxClosed_) deleteLater();
    return;
  }
  Next();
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
  box_ = box;
  connect(box, &QDialog::finished, this, &DesktopOpener::BoxGone);
  connect(box, &QObject::destroyed, this, &DesktopOpener::BoxGone);
  ShowWithinScreen(*box);
  emit Finished(false, reason);
}

void DesktopOpener::BoxGone() {
  if (boxClosed_) return;
  boxClosed_ = true;
  emit BoxClosed();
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
