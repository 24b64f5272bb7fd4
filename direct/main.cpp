// paydemo_direct: the POS Emulator whose service operations are procedures of its window.

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/ansi_code_page.h"
#include "core/service_protocol.h"
#include "direct/form1.h"
#include "window/pos_program.h"

int main(int argc, char** argv) {
  paydemo::PosProgram program{
      "paydemo_direct", 10020,
      [](paydemo::PosWindow& window, const paydemo::Settings& settings,
         paydemo::FormPoster post) -> std::unique_ptr<paydemo::Form1Events> {
        std::string error;
        std::optional<paydemo::AnsiCodePage> codePage =
            paydemo::AnsiCodePage::Open(settings.ansi_codepage, &error);
        if (!codePage) {
          // The settings reader checks the code page already; never encode requests in a code
          // page other than the configured one.
          std::fprintf(stderr, "paydemo_direct: %s: ansi_codepage: %s\n", settings.path.c_str(),
                       error.c_str());
          std::exit(1);
        }
        return std::make_unique<paydemo::direct::Form1>(
            window, std::move(post), paydemo::ServiceEndpoints::FromBaseURL(settings.base_url),
            std::move(*codePage),
            paydemo::direct::DirectAccount::FromCredentials(settings.account));
      }};
  return paydemo::RunPosProgram(argc, argv, program);
}
