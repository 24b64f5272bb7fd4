#pragma once
// What each program brings to the shared start: its name, its window's height and its Form1.
// No Qt, so that the programs' Qt-free logic libraries can describe themselves.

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

}  // namespace paydemo
