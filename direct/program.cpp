#include "direct/program.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/ansi_code_page.h"
#include "core/service_protocol.h"
#include "direct/form1.h"

namespace paydemo::direct {

const PosProgram& Program() {
  static const PosProgram program{
      "paydemo_direct", 10020,
      [](PosWindow& window, const Settings& settings,
         FormPoster post) -> std::unique_ptr<Form1Events> {
        std::string error;
        std::optional<AnsiCodePage> codePage = AnsiCodePage::Open(settings.ansi_codepage, &error);
        if (!codePage) {
          // The settings reader checks the code page already; never encode requests in a code
          // page other than the configured one.
          std::fprintf(stderr, "paydemo_direct: %s: ansi_codepage: %s\n", settings.path.c_str(),
                       error.c_str());
          std::exit(1);
        }
        return std::make_unique<Form1>(
            window, std::move(post), ServiceEndpoints::FromBaseURL(settings.base_url),
            std::move(*codePage), DirectAccount::FromCredentials(settings.account));
      }};
  return program;
}

}  // namespace paydemo::direct
