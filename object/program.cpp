/*
 * Gives the shared startup code this program's name, a number and a factory that builds a Form1
 * from the window, settings and poster.
 */
#include "object/program.h"

#include <memory>
#include <utility>

#include "object/form1.h"

namespace paydemo::object {

const PosProgram& Program() {
  // Built on the first call and kept until exit, so the returned reference stays valid.
  static const PosProgram program{"paydemo_object", 10050,
                                  [](PosWindow& window, const Settings& settings,
                                     FormPoster post) -> std::unique_ptr<Form1Events> {
                                    return std::make_unique<Form1>(
                                        window, std::move(post), settings.base_url,
                                        settings.account, settings.code_page);
                                  }};
  return program;
}

}  // namespace paydemo::object
