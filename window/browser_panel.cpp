#include "window/browser_panel.h"

#include <unistd.h>

#include <QtGui/private/qopenglcontext_p.h>
#include <algorithm>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QLoggingCategory>
#include <QOpenGLContext>
#include <QPluginLoader>
#include <QVBoxLayout>

namespace paydemo {

namespace {

// WebEngine draws with OpenGL contexts that share with one context of the whole process. Qt
// makes that context as the application starts when asked to (Qt::AA_ShareOpenGLContexts), and
// so every start would pay for the OpenGL driver (under a software renderer most of the
// window's start-up time and memory) for a browser that most runs never show. It is made here
// instead, the way Qt makes it, before the module and WebEngine with it are loaded. Qt has no
// public way to set it once the application object exists: its own setter is private.
void ShareOpenGLContextsFromNow() {
#if QT_CONFIG(opengl)
  if (qt_gl_global_share_context()) return;
  // A child of the application, so that it goes when Qt's own would have gone, while the
  // platform it was made on still exists.
  auto* context = new QOpenGLContext(qApp);
  context->setFormat(QSurfaceFormat::defaultFormat());
  context->create();
  qt_gl_set_global_share_context(context);
  QObject::connect(context, &QObject::destroyed, [] { qt_gl_set_global_share_context(nullptr); });
#endif
}

}  // namespace

BrowserPanel::BrowserPanel(QWidget* parent) : QFrame(parent) {
  setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
  setAutoFillBackground(true);
  setBackgroundRole(QPalette::Base);
  setFocusPolicy(Qt::StrongFocus);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
}

BrowserPanel::~BrowserPanel() = default;

QStringList BrowserPanel::DefaultModulePaths() {
  const QString file = QStringLiteral(PAYDEMO_BROWSER_MODULE_FILE);
  const QDir programDir(QCoreApplication::applicationDirPath());
  // The library folder is looked for from the program's own place first: a package installs
  // under a prefix other than the build's, and a staged install (DESTDIR) is not yet in place.
  return {programDir.filePath(file),
          programDir.filePath(QStringLiteral(PAYDEMO_BROWSER_MODULE_DIR_FROM_BINDIR "/") + file),
          QDir(QStringLiteral(PAYDEMO_BROWSER_MODULE_DIR)).filePath(file)};
}

QByteArray BrowserPanel::ChromiumFlags(const QByteArray& userFlags) {
  for (const QByteArray& flag : userFlags.split(' ')) {
    if (flag.startsWith("--log-level") || flag.startsWith("-log-level")) return userFlags;
  }
  // 3 is FATAL: errors that Chromium survives are not shown.
  const QByteArray quiet = "--log-level=3";
  return userFlags.trimmed().isEmpty() ? quiet : userFlags.trimmed() + ' ' + quiet;
}

void BrowserPanel::Prepare() {
  if (tried_) return;
  tried_ = true;
  // WebEngine's own sandbox cannot start as root; for anyone else it stays on.
  if (::geteuid() == 0) qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
  // Read once, when WebEngine starts, which is after the module is loaded.
  qputenv("QTWEBENGINE_CHROMIUM_FLAGS", ChromiumFlags(qgetenv("QTWEBENGINE_CHROMIUM_FLAGS")));
  ShareOpenGLContextsFromNow();
  // At its start WebEngine says that its sandbox is off (as root) and lists its graphics set-up
  // on standard error, none of it news to the operator. Both are info messages, which the
  // programs use for nothing else; QT_LOGGING_RULES is read after these rules, so
  // QT_LOGGING_RULES="qt.webenginecontext.info=true;default.info=true" shows them again.
  QLoggingCategory::setFilterRules(
      QStringLiteral("qt.webenginecontext.info=false\ndefault.info=false"));
  QStringList reasons;
  for (const QString& path : modulePaths_) {
    if (!QFileInfo::exists(path)) {
      reasons << QStringLiteral("%1 is missing").arg(path);
      continue;
    }
    // Never unloaded: WebEngine cannot be taken out of a running process.
    QPluginLoader loader(path);
    module_ = qobject_cast<EmbeddedBrowserModule*>(loader.instance());
    if (module_) {
      modulePath_ = path;
      return;
    }
    reasons << QStringLiteral("%1: %2").arg(path, loader.errorString());
  }
  loadError_ = reasons.join(QStringLiteral("; "));
}

void BrowserPanel::CreateBrowser() {
  if (browser_ || !module_) return;
  browser_ = module_->CreateBrowser(this, options_);
  if (!browser_) {
    loadError_ = QStringLiteral("%1 made no browser").arg(modulePath_);
    module_ = nullptr;
    return;
  }
  layout()->addWidget(browser_->Widget());
  setFocusProxy(browser_->Widget());
}

void BrowserPanel::Navigate(const QUrl& url) {
  Prepare();
  CreateBrowser();
  if (browser_) {
    browser_->Navigate(url);
    return;
  }
  ShowUnavailable(url);
}

void BrowserPanel::ShowUnavailable(const QUrl& url) {
  if (!notice_) {
    notice_ = new QLabel(this);
    notice_->setTextFormat(Qt::PlainText);
    notice_->setWordWrap(true);
    notice_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    notice_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    notice_->setMargin(8);
    layout()->addWidget(notice_);
  }
  // With no module anywhere, the package that brings it was not installed.
  const bool notInstalled =
      std::none_of(modulePaths_.begin(), modulePaths_.end(),
                   [](const QString& path) { return QFileInfo::exists(path); });
  const QString install = notInstalled
                              ? QStringLiteral(
                                    "It comes with the paydemo-browser package: install it "
                                    "(sudo apt install paydemo-browser) and start the program "
                                    "again.\n\n")
                              : QString();
  notice_->setText(
      QStringLiteral("The embedded browser could not be started, so the payment page cannot be "
                     "shown here.\n\nOpen this address in a web browser instead:\n%1\n\n%2"
                     "(%3)")
          .arg(url.toString(), install, loadError_));
}

}  // namespace paydemo
