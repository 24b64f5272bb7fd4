#include "window/pos_program.h"

#include <QApplication>
#include <QMessageBox>
#include <QStyleFactory>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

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

// The example settings file as the packages install it. An installed program looks beside
// itself first, as a package may install under another prefix than the one it was built for.
std::string ExampleSettingsFile() {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    const std::filesystem::path beside =
        (self.parent_path() / PAYDEMO_EXAMPLES_DIR_FROM_BINDIR / "paydemo.ini").lexically_normal();
    if (std::filesystem::is_regular_file(beside, ec)) return beside.string();
  }
  return PAYDEMO_EXAMPLES_DIR "/paydemo.ini";
}

// Someone who started a program from the desktop menu before making a settings file learns
// how to make one, or how to get one from the sandbox.
std::string FirstStartAdvice(const std::string& settingsPath) {
  return "To use a service of your own, copy the example settings file " + ExampleSettingsFile() +
         " to " + settingsPath +
         ", fill in the service's address and your account, and make it private with: chmod 600 " +
         settingsPath +
         "\nTo try the program against the local sandbox instead, start paydemo_sandbox in a "
         "terminal; it prints \"settings in FILE\". Then start this program with "
         "PAYDEMO_CONFIG=FILE.";
}

void ReportSettingsError(int argc, char** argv, const PosProgram& program,
                         const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  if (!DisplayAvailable(argc, argv)) return;
  QApplication app(argc, argv);
  QMessageBox box(QMessageBox::NoIcon, QString::fromUtf8(program.name),
                  QString::fromUtf8(message.c_str()), QMessageBox::Ok);
  box.setTextFormat(Qt::PlainText);
  // Paths and commands in it are there to be copied.
  box.setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  box.exec();
}

}  // namespace

int RunPosProgram(int argc, char** argv, const PosProgram& program) {
  const std::string settingsPath = SettingsPath();
  SettingsOrError loaded = LoadSettings(settingsPath);
  if (!loaded.settings) {
    // Every problem of the file at once, one a line, so that one edit can mend them all.
    std::string message = loaded.error;
    if (loaded.file_missing) message += "\n" + FirstStartAdvice(settingsPath);
    ReportSettingsError(argc, argv, program, message);
    return 1;
  }
  const Settings& settings = *loaded.settings;

  // A HAR file that cannot be kept is a settings error like any other: said before the window.
  std::shared_ptr<HarLog> har;
  if (!settings.har_file.empty()) {
    HarLogOptions options{settings.account.password, settings.code_page, program.name};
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
  // The layout's fixed sizes are fitted to Fusion's frames and margins, which are the same on
  // every desktop whatever its own style.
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

}  // namespace paydemo
