#pragma once
// The production poster as the window's logic uses it. No Qt: the window is reached through
// PosWindow only.

#include "core/post_form.h"
#include "window/pos_window.h"

namespace paydemo {

// Wraps a poster for use from the window's thread: each call runs in the window's blocking-call
// bracket (PosWindow::RunBlockingCall), nothing is sent once the window is closed, and a call
// the close abandoned returns an empty reply.
FormPoster WindowBoundPoster(PosWindow& window, FormPoster inner);

}  // namespace paydemo
