#include "object/program.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/ansi_code_page.h"
#include "object/form1.h"

namespace paydemo::object {

const PosProgram& Program() {
  static const PosProgram program{
      "paydemo_object", 10050,
      [](PosWindow& window, const Settings& settings,
         FormPoster post) -> std::unique_ptr<Form1Events> {
        std::string error;
        std::optional<AnsiCodePage> codePage = AnsiCodePage::Open(settings.ansi_codepage, &error);
        if (!codePage) {
          // The settings reader has already checked the code page; this is the last guard
          // against encoding every request in a code page nobody asked for.
          std::fprintf(stderr, "paydemo_object: %s: ansi_codepage: %s\n", settings.path.c_str(),
                       error.c_str());
          std::exit(1);
        }
        return std::make_unique<Form1>(window, std::move(post), settings.base_url, settings.account,
                                       std::move(*codePage));
      }};
  return program;
}

}  // namespace paydemo::object
