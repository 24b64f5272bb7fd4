// paydemo_direct: the POS Emulator whose service operations are procedures of its window.

#include <memory>
#include <optional>
#include <utility>

#include "core/ansi_code_page.h"
#include "core/service_protocol.h"
#include "direct/form1.h"
#include "window/pos_program.h"

int main(int argc, char** argv) {
  paydemo::PosProgram program;
  program.name = "paydemo_direct";
  program.clientHeightTwips = 10020;
  program.makeForm = [](paydemo::PosWindow& window, const paydemo::Settings& settings,
                        paydemo::FormPoster post) -> std::unique_ptr<paydemo::Form1Events> {
    // The settings were checked at start-up, code page included.
    std::optional<paydemo::AnsiCodePage> codePage = paydemo::AnsiCodePage::Open(settings.ansi_codepage);
    return std::make_unique<paydemo::direct::Form1>(
        window, std::move(post), paydemo::ServiceEndpoints::FromBaseURL(settings.base_url),
        codePage ? *codePage : paydemo::AnsiCodePage::Default(),
        paydemo::direct::DirectAccount::FromCredentials(settings.account));
  };
  return paydemo::RunPosProgram(argc, argv, program);
}
