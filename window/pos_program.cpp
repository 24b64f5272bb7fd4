#include "window/pos_program.h"

#include <QApplication>
#include <QMessageBox>
#include <QStyleFactory>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "window/program_window.h"
#include "window/qt_pos_window.h"

namespace paydemo {

namespace {

// Without a display Qt cannot make an application object at all (it aborts); the message on
// standard error is then all the operator gets.
bool DisplayAvailable(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "-platform") return true;
  }
  auto set = [](const char* name) {
    const char* value = std::getenv(name);
    return value && *value;
  };
  return set("QT_QPA_PLATFORM") || set("DISPLAY") || set("WAYLAND_DISPLAY");
}

void ReportSettingsError(int argc, char** argv, const PosProgram& program,
                         const std::string& error) {
  std::fprintf(stderr, "%s\n", error.c_str());
  std::fflush(stderr);
  if (!DisplayAvailable(argc, argv)) return;
  QApplication app(argc, argv);
  QMessageBox box(QMessageBox::NoIcon, QString::fromUtf8(program.name),
                  QString::fromUtf8(error.c_str()), QMessageBox::Ok);
  box.setTextFormat(Qt::PlainText);
  box.exec();
}

}  // namespace

int RunPosProgram(int argc, char** argv, const PosProgram& program) {
  // WebEngine, loaded later with the browser module, shares OpenGL contexts with the window;
  // this can only be switched on before the application object exists.
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);

  SettingsOrError loaded = LoadSettings(SettingsPath());
  if (!loaded.settings) {
    ReportSettingsError(argc, argv, program, loaded.error);
    return 1;
  }
  const Settings& settings = *loaded.settings;

  // A HAR file that cannot be kept is a settings error like any other: said before the window.
  std::shared_ptr<HarLog> har;
  if (!settings.har_file.empty()) {
    HarLogOptions options{settings.account.password, AnsiCodePage::Default(), program.name};
    if (auto codePage = AnsiCodePage::Open(settings.ansi_codepage)) options.codePage = *codePage;
    std::string error;
    har = HarLog::Open(settings.har_file, std::move(options), &error);
    if (!har) {
      ReportSettingsError(argc, argv, program, error);
      return 1;
    }
  }

  // Qt takes its own options (-platform, -display, ...) from the command line; nothing else is
  // read from it.
  QApplication app(argc, argv);
  // The window's sizes are those of classic controls: Fusion draws them the same everywhere.
  if (QStyle* style = QStyleFactory::create(QStringLiteral("Fusion")))
    QApplication::setStyle(style);
  app.setQuitOnLastWindowClosed(false);

  ProgramWindow programWindow(program, settings, har);
  QtPosWindow& window = programWindow.Window();
  // Closing the window ends the program, also from inside a handler that is still running: every
  // loop of this thread ends, and the handler finds the window closed on its way out.
  QObject::connect(&window, &QtPosWindow::Closed, &app, [] { QCoreApplication::exit(0); });

  programWindow.ShowAndLoad();
  if (window.IsClosed()) return 0;
  app.exec();
  return 0;
}

ProgramWindow::ProgramWindow(const PosProgram& program, const Settings& settings,
                             std::shared_ptr<HarLog> har)
    : window_(QString::fromUtf8(program.name), program.clientHeightTwips,
              EmbeddedBrowserOptions{QString::fromStdString(settings.ca_file)}) {
  const bool recording = har != nullptr;
  FormPoster post = WindowBoundPoster(
      window_, MakeFormPoster(CurlTransportFactory(TlsOptions{settings.ca_file}, recording),
                              std::move(har)));
  form_ = program.makeForm(window_, settings, std::move(post));
  window_.SetEvents(form_.get());
}

ProgramWindow::~ProgramWindow() { window_.SetEvents(nullptr); }

void ProgramWindow::ShowAndLoad() {
  window_.Form().show();
  if (form_) form_->Form_Load();
}

}  // namespace paydemo
