#include "window/pos_program.h"

#include <unistd.h>

#include <QApplication>
#include <QMessageBox>
#include <QStyleFactory>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/secret_mask.h"
#include "window/message_box_fit.h"
#include "window/program_window.h"
#include "window/qt_pos_window.h"

namespace paydemo {

namespace {

bool Set(const char* name) {
  const char* value = std::getenv(name);
  return value && *value;
}

// Whether Qt has anything to show a window on: a platform named outright, or a display.
bool DisplayNamed(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.starts_with("--")) arg.remove_prefix(1);
    if (arg == "-platform" || arg.starts_with("-platform=")) return true;
  }
  return Set("QT_QPA_PLATFORM") || Set("DISPLAY") || Set("WAYLAND_DISPLAY");
}

const char* g_programName = "";

std::string NoDisplayText(const char* program) {
  const std::string name = program;
  if (Set("DISPLAY") || Set("WAYLAND_DISPLAY")) {
    const char* named = Set("WAYLAND_DISPLAY") ? std::getenv("WAYLAND_DISPLAY") : nullptr;
    return name + ": cannot open its window: the display " +
           (named ? named : std::getenv("DISPLAY")) +
           " cannot be reached. Start it in a desktop session, or on a virtual display with: "
           "xvfb-run -a " +
           name;
  }
  return name +
         ": cannot open its window: there is no display (DISPLAY and WAYLAND_DISPLAY are not "
         "set). Start it in a desktop session, or on a virtual display with: xvfb-run -a " +
         name;
}

// Qt ends the process with abort() when no platform plugin can open a display, after a fatal
// message that blames the installation. While the application object is being made, that
// message is replaced by one that says what is wrong, and the exit is an ordinary failure.
// What Qt says meanwhile is held back, and passed on once the application object stands.
std::vector<std::pair<QtMsgType, std::string>>* g_heldMessages = nullptr;

void WhileMakingTheApplication(QtMsgType type, const QMessageLogContext& context,
                               const QString& text) {
  if (type == QtFatalMsg) {
    std::fprintf(stderr, "%s\n", NoDisplayText(g_programName).c_str());
    std::fflush(stderr);
    ::_exit(kNoDisplayStatus);
  }
  if (g_heldMessages) {
    g_heldMessages->emplace_back(type, qFormatLogMessage(type, context, text).toStdString());
  }
}

// The application object, or the process ends with the no-display message.
std::unique_ptr<QApplication> MakeApplication(int& argc, char** argv, const char* program) {
  g_programName = program;
  if (!DisplayNamed(argc, argv)) {
    std::fprintf(stderr, "%s\n", NoDisplayText(program).c_str());
    std::fflush(stderr);
    ::_exit(kNoDisplayStatus);
  }
  std::vector<std::pair<QtMsgType, std::string>> held;
  g_heldMessages = &held;
  const QtMessageHandler previous = qInstallMessageHandler(WhileMakingTheApplication);
  auto app = std::make_unique<QApplication>(argc, argv);
  qInstallMessageHandler(previous);
  g_heldMessages = nullptr;
  for (const auto& [type, text] : held) std::fprintf(stderr, "%s\n", text.c_str());
  return app;
}

// The example settings file: installed beside the program (a package may install under another
// prefix than the one it was built for), where the packages put it, or, for a program run from
// its build folder, the one in the source tree. "" when none of them is there.
std::string ExampleSettingsFile() {
  std::vector<std::filesystem::path> candidates;
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    candidates.push_back(
        (self.parent_path() / PAYDEMO_EXAMPLES_DIR_FROM_BINDIR / "paydemo.ini").lexically_normal());
  }
  candidates.emplace_back(PAYDEMO_EXAMPLES_DIR "/paydemo.ini");
  candidates.emplace_back(PAYDEMO_SOURCE_DIR "/packaging/doc/paydemo.ini");
  for (const auto& candidate : candidates) {
    if (std::filesystem::is_regular_file(candidate, ec)) return candidate.string();
  }
  return {};
}

// Someone who started a program before making a settings file learns how to make one, or how
// to get one from the sandbox, in the ways that work from where the program was started.
std::string FirstStartAdvice(const std::string& settingsPath, const char* program) {
  std::string advice;
  if (const std::string example = ExampleSettingsFile(); !example.empty()) {
    advice = "To use a service of your own, copy the example settings file " + example + " to " +
             settingsPath +
             ", fill in the service's address and your account, and make it private with: "
             "chmod 600 " +
             settingsPath;
  } else {
    advice = "To use a service of your own, write a settings file " + settingsPath + " as \"man " +
             program + "\" shows, and make it private with: chmod 600 " + settingsPath;
  }
  std::error_code ec;
  const std::filesystem::path runScript = PAYDEMO_SOURCE_DIR "/scripts/run.sh";
  if (std::filesystem::is_regular_file(runScript, ec)) {
    advice += std::string("\nTo try the program against the local sandbox instead, run in ") +
              PAYDEMO_SOURCE_DIR + ": bash scripts/run.sh" +
              (std::string_view(program) == "paydemo_direct" ? " direct" : "");
  } else {
    advice += std::string(
                  "\nTo try the program against the local sandbox instead, start "
                  "paydemo_sandbox in a terminal; it prints \"settings in FILE\". Then start "
                  "this program with: PAYDEMO_CONFIG=FILE ") +
              program;
  }
  return advice;
}

// A run that nobody watches: a CI job, which sets CI, with no terminal to type into. A box
// there would hold the job until its time limit, for a message that standard error already has.
bool Unattended() { return Set("CI") && ::isatty(STDIN_FILENO) == 0; }

void ReportSettingsError(int argc, char** argv, const PosProgram& program,
                         const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  // Started from a terminal without a display, the message above is all there is to show.
  if (!DisplayNamed(argc, argv) || Unattended()) return;
  const auto app = MakeApplication(argc, argv, program.name);
  QMessageBox box(QMessageBox::NoIcon, QString::fromUtf8(program.name),
                  QString::fromUtf8(message.c_str()), QMessageBox::Ok);
  box.setTextFormat(Qt::PlainText);
  // Paths and commands in it are there to be copied.
  box.setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  ShowWithinScreen(box);
  box.exec();
}

std::string UsageText(const char* program) {
  return std::string("Usage: ") + program +
         " [--help] [--version] [--check-settings] [Qt options such as -platform NAME]\n"
         "Plays a point-of-sale terminal that drives a hosted payment-session service, in one "
         "window.\n"
         "Settings are read at start-up from the file named by PAYDEMO_CONFIG, else from "
         "$XDG_CONFIG_HOME/paydemo/paydemo.ini (~/.config/paydemo/paydemo.ini).\n"
         "PAYDEMO_HAR_FILE=FILE records every exchange with the service in FILE (HAR 1.2).\n"
         "  --help            show this text and exit\n"
         "  --version         show the version and exit\n"
         "  --check-settings  read and check the settings as at start-up, say whether they can "
         "be used, and exit (0 or 1) without a window\n"
         "A settings error is shown in a box as well as on standard error, except where CI is "
         "set and standard input is not a terminal.\n"
         "Exit status: 0 when the window was closed or the settings can be used, 1 for settings "
         "that cannot be used or when there is no display, 2 for an option it does not know.\n"
         "More in: man " +
         program + "\n";
}

// Qt's own options, which it also takes with two dashes (--platform offscreen).
bool IsQtOption(std::string_view name) {
  static constexpr std::string_view kNames[] = {"platform",      "platformpluginpath",
                                                "platformtheme", "plugin",
                                                "qmljsdebugger", "qwindowgeometry",
                                                "qwindowicon",   "qwindowtitle",
                                                "reverse",       "session",
                                                "style",         "stylesheet",
                                                "widgetcount",   "display",
                                                "geometry",      "title",
                                                "name",          "visual",
                                                "ncols",         "cmap",
                                                "nograb",        "dograb",
                                                "sync",          "fontengine",
                                                "dialogs",       "testability"};
  name = name.substr(0, name.find('='));
  return std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames);
}

// --help and --version answer without a window; any other option with two dashes that is not
// one of Qt's is refused, so that a slip such as --versoin does not open the window instead.
// 0 or 2 when the program is to end at once with that status, -1 to go on, kCheckSettings for
// --check-settings.
constexpr int kCheckSettings = -2;

int AnswerTheCommandLine(int argc, char** argv, const char* program) {
  bool check = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--check-settings") {
      check = true;
      continue;
    }
    if (arg == "--help" || arg == "-h") {
      std::fputs(UsageText(program).c_str(), stdout);
      return 0;
    }
    if (arg == "--version") {
      std::printf("%s %s\n", program, PAYDEMO_VERSION);
      return 0;
    }
    if (arg.starts_with("--") && !IsQtOption(arg.substr(2))) {
      std::fprintf(stderr, "%s: unknown option %s (see %s --help)\n", program, argv[i], program);
      return 2;
    }
  }
  return check ? kCheckSettings : -1;
}

// The settings as the start reads them, or the message that stops the start.
struct CheckedSettings {
  std::optional<Settings> settings;
  std::string error;
};

CheckedSettings ReadSettings(const PosProgram& program) {
  const std::string settingsPath = SettingsPath();
  SettingsOrError loaded = LoadSettings(settingsPath);
  if (!loaded.settings) {
    // Every problem of the file at once, one a line, so that one edit can mend them all.
    std::string message = loaded.error;
    // Only a file the program chose itself may be the wrong one.
    if (loaded.file_unreadable && !Set("PAYDEMO_CONFIG")) {
      message += "; to read another file, name it in PAYDEMO_CONFIG";
    }
    if (loaded.file_missing) message += "\n" + FirstStartAdvice(settingsPath, program.name);
    return {std::nullopt, message};
  }
  return {std::move(loaded.settings), {}};
}

// --check-settings: what the start would say about the settings, without the start. The HAR
// file is judged as Open would judge it, but left as it is.
int CheckSettings(const PosProgram& program) {
  const CheckedSettings read = ReadSettings(program);
  std::string error = read.error;
  if (read.settings && !read.settings->har_file.empty()) {
    error = HarLog::Check(read.settings->har_file);
  }
  if (!error.empty()) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  const Settings& settings = *read.settings;
  const std::string recording =
      settings.har_file.empty() ? "nothing recorded" : "exchanges recorded in " + settings.har_file;
  std::printf("%s: the settings in %s can be used: service %s, client ID %d, %s\n", program.name,
              settings.path.c_str(), settings.base_url.c_str(),
              static_cast<int>(settings.account.clientid), recording.c_str());
  return 0;
}

}  // namespace

int RunPosProgram(int argc, char** argv, const PosProgram& program) {
  const int answered = AnswerTheCommandLine(argc, argv, program.name);
  if (answered >= 0) return answered;
  if (answered == kCheckSettings) return CheckSettings(program);
  const CheckedSettings loaded = ReadSettings(program);
  if (!loaded.settings) {
    ReportSettingsError(argc, argv, program, loaded.error);
    return 1;
  }
  const Settings& settings = *loaded.settings;

  // A HAR file that cannot be kept is a settings error like any other: said before the window.
  std::shared_ptr<HarLog> har;
  if (!settings.har_file.empty()) {
    HarLogOptions options{settings.account.password, settings.code_page, program.name};
    options.maxBytes = static_cast<std::int64_t>(settings.har_max_mb) * 1024 * 1024;
    std::string error;
    har = HarLog::Open(settings.har_file, std::move(options), &error);
    if (!har) {
      ReportSettingsError(argc, argv, program, error);
      return 1;
    }
    if (const std::string weak =
            WeakMaskWarning(program.name, settings.account.password, "the HAR file");
        !weak.empty()) {
      std::fprintf(stderr, "%s\n", weak.c_str());
    }
  }

  // Qt takes its own options (-platform, -display, ...) from the command line; nothing else is
  // read from it.
  const auto application = MakeApplication(argc, argv, program.name);
  QApplication& app = *application;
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
