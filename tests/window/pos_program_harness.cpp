// A program built on RunPosProgram with a Form1 that plays one scenario, for the start-and-end
// tests of RunPosProgram. Usage: paydemo_pos_program_harness close-in-pause|close-in-box
// (the scenario is the harness's own argument; RunPosProgram gets no arguments), or
// paydemo_pos_program_harness --OPTION..., which RunPosProgram gets as they stand.

#include <QApplication>
#include <QPushButton>
#include <QTimer>
#include <cstdio>
#include <memory>
#include <string>

#include "window/pos_program.h"
#include "window/qt_pos_window.h"

namespace {

void Say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  // Standard output is fully buffered when it is a pipe; flushing each line keeps what was said
  // even if the process is killed later.
  std::fflush(stdout);
}

// Clicks a button and then closes the window while the handler that click started is still inside
// a pause or a message box.
class ScenarioForm : public paydemo::Form1Events {
 public:
  ScenarioForm(paydemo::QtPosWindow& window, paydemo::FormPoster post, std::string scenario)
      : window_(window), post_(std::move(post)), scenario_(std::move(scenario)) {}

  void Form_Load() override {
    Say(std::string("loaded visible=") + (window_.Form().isVisible() ? "1" : "0"));
    const char* button = scenario_ == "close-in-box" ? "Command1" : "Command4";
    // Delay 0 defers the click to the event loop, so the handler starts after Form_Load has
    // returned.
    QTimer::singleShot(0, [this, button] {
      window_.Form().Control<QPushButton>(QString::fromLatin1(button))->click();
    });
    // Fires inside the handler's nested wait: 300 ms falls well within the 3000 ms pause.
    QTimer::singleShot(300, [this] { window_.Form().close(); });
  }
  void StartPayment(paydemo::DeliveryMode mode) override {
    Say("start " + std::to_string(static_cast<int>(mode)));
    if (mode == paydemo::DeliveryMode::EmbeddedBrowser) {
      // Repeats the pause until it reports false, so this loop never ends by a count.
      while (paydemo::MonitorPause(window_, 3000)) {
      }
    } else {
      window_.ShowMessage("Session created");
    }
    Say(std::string("closed=") + (window_.IsClosed() ? "1" : "0"));
    // The test expects no trace of this box and an empty reply from the post below.
    window_.ShowMessage("after close");
    Say("reply=[" + post_("https://127.0.0.1:9/CheckSession", "a=1", 23).text + "]");
    Say("unwound");
  }
  void CheckSession_Button_Click() override {}
  void CancelSession_Button_Click() override {}

 private:
  paydemo::QtPosWindow& window_;
  paydemo::FormPoster post_;
  std::string scenario_;
};

}  // namespace

int main(int argc, char** argv) {
  const bool options = argc > 1 && std::string(argv[1]).starts_with("--");
  const std::string scenario = argc > 1 && !options ? argv[1] : "close-in-pause";
  // A count of 1 leaves only the program name, hiding the scenario argument.
  int qtArgc = options ? argc : 1;
  const int code = paydemo::RunPosProgram(
      qtArgc, argv,
      {"paydemo_direct", 10020,
       [scenario](paydemo::PosWindow& window, const paydemo::Settings&,
                  paydemo::FormPoster post) -> std::unique_ptr<paydemo::Form1Events> {
         // The cast to a reference throws std::bad_cast for another kind of window.
         return std::make_unique<ScenarioForm>(dynamic_cast<paydemo::QtPosWindow&>(window),
                                               std::move(post), scenario);
       }});
  // Printed only if RunPosProgram returns, so the test can tell that from an abrupt exit.
  Say("exit " + std::to_string(code));
  return code;
}
