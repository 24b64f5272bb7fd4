// paydemo_object: the point-of-sale window whose service client is one SessionClass object.

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

#include "object/form1.h"
#include "window/pos_program.h"

int main(int argc, char** argv) {
  paydemo::PosProgram program{
      "paydemo_object", 10050,
      [](paydemo::PosWindow& window, const paydemo::Settings& settings,
         paydemo::FormPoster post) -> std::unique_ptr<paydemo::Form1Events> {
        std::string error;
        std::optional<paydemo::AnsiCodePage> codePage =
            paydemo::AnsiCodePage::Open(settings.ansi_codepage, &error);
        if (!codePage) {
          // The settings reader has already checked the code page; this is the last guard
          // against encoding every request in a code page nobody asked for.
          std::fprintf(stderr, "paydemo_object: %s: ansi_codepage: %s\n", settings.path.c_str(),
                       error.c_str());
          std::exit(1);
        }
        return std::make_unique<paydemo::object::Form1>(window, std::move(post), settings.base_url,
                                                        settings.account, std::move(*codePage));
      }};
  return paydemo::RunPosProgram(argc, argv, program);
}
