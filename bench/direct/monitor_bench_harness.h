#pragma once
// A 30-second monitor loop of a POS program in the real Qt window against a running sandbox:
// the CPU time of the whole process while the loop waits, and the spacing of the checks as the
// sandbox saw them arrive. The program's own Form1 runs unchanged; only the operator is played:
// message boxes are answered at once (their text goes to standard output) and the boxes the run
// needs read as the operator would have set them. Either program builds its bench on this.

#include <functional>
#include <memory>
#include <string>

#include "core/post_form.h"
#include "core/settings.h"
#include "window/pos_window.h"

namespace paydemo::bench {

struct MonitorBench {
  const char* name;       // the program's name, as in its message box titles
  int clientHeightTwips;  // as the program's own window
  // Builds the program's Form1 on `window` (the operator's stand-in over the real window),
  // posting through `post`.
  std::function<std::unique_ptr<Form1Events>(PosWindow& window, const Settings& settings,
                                             FormPoster post)>
      makeForm;
  // The ID of the session that the run created, once the loop has ended.
  std::function<std::string(Form1Events& form, PosWindow& window)> sessionId;
};

// Starts the program as RunPosProgram does (PAYDEMO_CONFIG names the sandbox's settings), runs
// one SMS payment that nobody pays with WaitSeconds 30, prints the figures and quits. 0 when
// both figures could be taken.
int RunMonitorBench(int argc, char** argv, const MonitorBench& bench);

}  // namespace paydemo::bench
