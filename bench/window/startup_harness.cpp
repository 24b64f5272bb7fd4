// One start of a POS Emulator window for the start-up benchmark, in one of four builds:
//   default                       the programs' way: RunPosProgram, browser module on first use
//   PAYDEMO_BENCH_EAGER_GL        the same with the process's shared OpenGL context made as the
//                                 application starts (Qt::AA_ShareOpenGLContexts)
//   PAYDEMO_BENCH_BARE            the floor: a bare Qt Widgets window with the same controls
//   PAYDEMO_BENCH_LINKED_BROWSER  the naive way: WebEngine linked in, its view made with the window
// Usage: <harness> direct|object [page-url] [--call-ms=N] [--with=curl|openssl|xml|codepage ...]
// --with (the bare window only) first loads what the programs load before they paint: libcurl
// and the libraries it needs, OpenSSL alone, libxml2 and its, or the code page of the settings.
// Given a page, the harness delivers it the way an operator does once the window is painted:
// it clicks the embedded browser's button, whose handler holds a service call for N ms (0 by
// default; a sleep, as a wait for the network costs no CPU) and then shows the page.
// Prints one line once the window's first frame is painted (and, given a page, once the
// embedded browser has shown it), then closes the window:
//   painted_ns=<CLOCK_MONOTONIC> delivered_ns=<CLOCK_MONOTONIC or 0> peak_kib=<VmHWM>
//   tree_kib=<resident memory of this process and its helper processes>

#include <dlfcn.h>
#include <time.h>
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QPushButton>
#include <QTimer>
#include <QUrl>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "core/ansi_code_page.h"
#include "window/browser_panel.h"
#include "window/form1_window.h"
#include "window/pos_program.h"
#include "window/qt_pos_window.h"

#ifdef PAYDEMO_BENCH_LINKED_BROWSER
#include <QVBoxLayout>
#include <QWebEngineView>
#endif

namespace {

std::int64_t MonotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

long StatusKib(const QString& pid, const char* key) {
  QFile status(QStringLiteral("/proc/%1/status").arg(pid));
  if (!status.open(QIODevice::ReadOnly)) return 0;
  for (const QByteArray& line : status.readAll().split('\n')) {
    if (line.startsWith(key))
      return line.mid(static_cast<int>(std::strlen(key))).trimmed().split(' ')[0].toLong();
  }
  return 0;
}

// This process and every process below it (WebEngine's helpers).
long TreeRssKib(const QString& pid) {
  long total = StatusKib(pid, "VmRSS:");
  for (const QString& task : QDir(QStringLiteral("/proc/%1/task").arg(pid))
                                 .entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    QFile children(QStringLiteral("/proc/%1/task/%2/children").arg(pid, task));
    if (!children.open(QIODevice::ReadOnly)) continue;
    for (const QByteArray& child : children.readAll().split(' ')) {
      if (!child.trimmed().isEmpty()) total += TreeRssKib(QString::fromLatin1(child.trimmed()));
    }
  }
  return total;
}

// Calls `painted` once, right after the widget's first paint has reached the screen.
class FirstPaint : public QObject {
 public:
  FirstPaint(QWidget& widget, std::function<void()> painted) : painted_(std::move(painted)) {
    widget.installEventFilter(this);
  }
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Paint && painted_) {
      watched->removeEventFilter(this);
      QTimer::singleShot(0, this, [this] {
        auto painted = std::move(painted_);
        painted();
      });
    }
    return false;
  }

 private:
  std::function<void()> painted_;
};

struct Run {
  std::int64_t painted = 0;
  std::int64_t delivered = 0;
  QUrl page;
  int callMs = 0;

  void Report(QWidget& window) {
    std::printf("painted_ns=%lld delivered_ns=%lld peak_kib=%ld tree_kib=%ld\n",
                static_cast<long long>(painted), static_cast<long long>(delivered),
                StatusKib(QStringLiteral("self"), "VmHWM:"), TreeRssKib(QString::number(getpid())));
    std::fflush(stdout);
    window.close();
  }
};

Run run;

#ifndef PAYDEMO_BENCH_BARE
class BenchForm : public paydemo::Form1Events {
 public:
  explicit BenchForm(paydemo::QtPosWindow& window) : window_(window) {}
  void Form_Load() override {
    watcher_ = std::make_unique<FirstPaint>(window_.Form(), [this] {
      run.painted = MonotonicNs();
      if (run.page.isEmpty()) return run.Report(window_.Form());
      auto* button = window_.Form().findChild<QPushButton*>(QStringLiteral("Command4"));
      if (!button) {
        std::fprintf(stderr, "no embedded browser button\n");
        return run.Report(window_.Form());
      }
      button->click();
    });
  }
  void StartPayment(paydemo::DeliveryMode mode) override {
    if (mode != paydemo::DeliveryMode::EmbeddedBrowser || run.page.isEmpty()) return;
    window_.RunBlockingCall(
        [] { std::this_thread::sleep_for(std::chrono::milliseconds(run.callMs)); });
    Deliver();
  }
  void CheckSession_Button_Click() override {}
  void CancelSession_Button_Click() override {}

#ifdef PAYDEMO_BENCH_LINKED_BROWSER
  QWebEngineView* view = nullptr;
  void Deliver() {
    QObject::connect(view, &QWebEngineView::loadFinished, view, [this] {
      run.delivered = MonotonicNs();
      run.Report(window_.Form());
    });
    view->load(run.page);
  }
#else
  void Deliver() {
    window_.Navigate(run.page.toString().toStdString());
    paydemo::EmbeddedBrowser* browser = window_.Form().Browser().Browser();
    if (!browser) {
      std::fprintf(stderr, "no browser: %s\n", qPrintable(window_.Form().Browser().LoadError()));
      return run.Report(window_.Form());
    }
    browser->OnLoadFinished([this](bool) {
      run.delivered = MonotonicNs();
      run.Report(window_.Form());
    });
  }
#endif

 private:
  paydemo::QtPosWindow& window_;
  std::unique_ptr<FirstPaint> watcher_;
};
#endif

// What --with names, loaded as the programs load it; false when it cannot be.
bool LoadBeforePainting(const std::string& what) {
  if (what == "codepage") return paydemo::AnsiCodePage::Open(1252).has_value();
  // libssl brings libcrypto, which the settings use for their CA file before the window paints.
  const char* library = what == "curl"      ? "libcurl.so.4"
                        : what == "xml"     ? "libxml2.so.2"
                        : what == "openssl" ? "libssl.so.3"
                                            : nullptr;
  if (!library || !dlopen(library, RTLD_NOW | RTLD_GLOBAL)) {
    std::fprintf(stderr, "cannot load %s\n", what.c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const bool object = argc > 1 && std::string(argv[1]) == "object";
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.starts_with("--call-ms=")) {
      run.callMs = std::atoi(arg.c_str() + 10);
    } else if (arg.starts_with("--with=")) {
      if (!LoadBeforePainting(arg.substr(7))) return 1;
    } else {
      run.page = QUrl(QString::fromLocal8Bit(argv[i]));
    }
  }
  int qtArgc = 1;
#ifdef PAYDEMO_BENCH_EAGER_GL
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
#endif
#ifdef PAYDEMO_BENCH_LINKED_BROWSER
  // As the module does: WebEngine's sandbox cannot start as root.
  if (geteuid() == 0) qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
#endif

#ifdef PAYDEMO_BENCH_BARE
  QApplication app(qtArgc, argv);
  paydemo::Form1Window window(object ? 10050 : 10020);
  FirstPaint watcher(window, [&] {
    run.painted = MonotonicNs();
    run.Report(window);
  });
  window.show();
  return app.exec();
#else
  paydemo::PosProgram program{
      object ? "paydemo_object" : "paydemo_direct", object ? 10050 : 10020,
      [](paydemo::PosWindow& window, const paydemo::Settings&,
         const paydemo::FormPoster&) -> std::unique_ptr<paydemo::Form1Events> {
        auto& qtWindow = dynamic_cast<paydemo::QtPosWindow&>(window);
        auto form = std::make_unique<BenchForm>(qtWindow);
#ifdef PAYDEMO_BENCH_LINKED_BROWSER
        paydemo::BrowserPanel& panel = qtWindow.Form().Browser();
        // The page goes to the harness's own view: the panel finds no module to load.
        panel.SetModulePaths({});
        form->view = new QWebEngineView(&panel);
        panel.layout()->addWidget(form->view);
#endif
        return form;
      }};
  return paydemo::RunPosProgram(qtArgc, argv, program);
#endif
}
