/*
 * Builds the window, then a poster bound to it, then the form logic that owns the poster, and
 * connects clicks last; showing the window and Form_Load wait for ShowAndLoad.
 */
#include "window/program_window.h"

#include <QString>
#include <utility>

#include "core/form_poster.h"
#include "window/window_bound_poster.h"

namespace paydemo {

ProgramWindow::ProgramWindow(const PosProgram& program, const Settings& settings,
                             std::shared_ptr<HarLog> har)
    : window_(QString::fromUtf8(program.name), program.clientHeightTwips,
              EmbeddedBrowserOptions{QString::fromStdString(settings.ca_file)}) {
  // Taken before har is moved below, since the order in which call arguments are evaluated is
  // unspecified.
  const bool recording = har != nullptr;
  FormPoster post = WindowBoundPoster(
      window_, MakeFormPoster(CurlTransportFactory(TlsOptions{settings.ca_file}, recording,
                                                   window_.AbandonFlag()),
                              std::move(har)));
  form_ = program.makeForm(window_, settings, std::move(post));
  window_.SetEvents(form_.get());
}

// form_ is destroyed before window_, so the window must drop its raw pointer to it first.
ProgramWindow::~ProgramWindow() { window_.SetEvents(nullptr); }

void ProgramWindow::ShowAndLoad() {
  window_.Form().show();
  if (form_) form_->Form_Load();
}

}  // namespace paydemo
