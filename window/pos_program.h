#pragma once
// The start of both programs: settings, the window, Form1, the event loop.

#include <functional>
#include <memory>

#include "core/post_form.h"
#include "core/settings.h"
#include "window/pos_window.h"

namespace paydemo {

struct PosProgram {
  const char* name;       // "paydemo_direct" or "paydemo_object": message box titles
  int clientHeightTwips;  // 10020 or 10050
  // Builds the program's Form1 logic on the window. `post` is the production network seam,
  // already bound to the window (each call in its blocking-call bracket, nothing sent once the
  // window is closed).
  std::function<std::unique_ptr<Form1Events>(PosWindow& window, const Settings& settings,
                                             FormPoster post)>
      makeForm;
};

// The exit status when there is no display to show a window on.
inline constexpr int kNoDisplayStatus = 1;

// --help and --version print their text and return 0. Reads the settings; when they are missing or
// invalid shows one message (box and standard error) and returns 1 before any window opens.
// Otherwise shows the window, calls Form_Load and runs the event loop until the window is closed.
int RunPosProgram(int argc, char** argv, const PosProgram& program);

}  // namespace paydemo
