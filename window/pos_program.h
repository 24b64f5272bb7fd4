#pragma once
// The start of both programs: settings, the window, Form1, the event loop.

#include "window/pos_program_info.h"

namespace paydemo {

// The exit status when there is no display to show a window on.
inline constexpr int kNoDisplayStatus = 1;

// --help and --version print their text and return 0. Reads the settings; when they are missing or
// invalid shows one message (box and standard error) and returns 1 before any window opens.
// Otherwise shows the window, calls Form_Load and runs the event loop until the window is closed.
int RunPosProgram(int argc, char** argv, const PosProgram& program);

}  // namespace paydemo
