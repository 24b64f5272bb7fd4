#pragma once
// A program's window and Form1, wired as RunPosProgram wires them: the Qt window titled and
// sized for the program, the embedded browser trusting the settings' CA, the production poster
// bound to the window, and the program's Form1 taking the window's clicks. The real-window tests
// drive one of these under their own QApplication, so that what they test is what the programs
// run.

#include <memory>

#include "core/har_log.h"
#include "core/settings.h"
#include "window/pos_program_info.h"
#include "window/qt_pos_window.h"

namespace paydemo {

class ProgramWindow {
 public:
  // With `har`, every exchange of the window's poster is recorded there.
  ProgramWindow(const PosProgram& program, const Settings& settings,
                std::shared_ptr<HarLog> har = nullptr);
  ~ProgramWindow();
  ProgramWindow(const ProgramWindow&) = delete;
  ProgramWindow& operator=(const ProgramWindow&) = delete;

  QtPosWindow& Window() { return window_; }
  Form1Events* Form() { return form_.get(); }

  // Shows the window and runs Form_Load, as the program does at its start.
  void ShowAndLoad();

 private:
  QtPosWindow window_;
  std::unique_ptr<Form1Events> form_;
};

}  // namespace paydemo
