/*
 * Describes this program to its launcher: a name, a number and a factory that turns the window,
 * settings and poster into a Form1 owned by the caller.
 */
#include "direct/program.h"

#include <memory>
#include <utility>

#include "core/service_protocol.h"
#include "direct/form1.h"

namespace paydemo::direct {

const PosProgram& Program() {
  // Built on the first call and kept until exit, so the returned reference stays valid.
  static const PosProgram program{
      "paydemo_direct", 10020,
      [](PosWindow& window, const Settings& settings,
         FormPoster post) -> std::unique_ptr<Form1Events> {
        return std::make_unique<Form1>(
            window, std::move(post), ServiceEndpoints::FromBaseURL(settings.base_url),
            settings.code_page, DirectAccount::FromCredentials(settings.account));
      }};
  return program;
}

}  // namespace paydemo::direct
