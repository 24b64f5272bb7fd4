#pragma once
// A Windows ANSI code page, as the service expects request values to be encoded in.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace paydemo {

class AnsiCodePage {
 public:
  // Opens code page `number` (iconv's "CP<number>"). The whole UTF-16 -> code page map is
  // built once, at the first Code(), so that encoding is a table look-up that is pure and
  // thread-safe. Returns nullopt and fills `error` when iconv does not know the code page.
  static std::optional<AnsiCodePage> Open(int number, std::string* error = nullptr);

  // Windows-1252, the code page used when the settings name none.
  static const AnsiCodePage& Default();

  int number() const { return number_; }

  // The code of one UTF-16 code unit: its byte for a single-byte character, lead * 256 + trail
  // for a double-byte one, and the code page's default character ('?') for a unit the code page
  // cannot represent, a lone surrogate included.
  std::uint16_t Code(char16_t unit) const;

  // Bytes in this code page to UTF-8 (the sandbox decodes request values with it). Bytes the
  // code page does not define become U+FFFD.
  std::string ToUtf8(std::string_view bytes) const;

 private:
  struct Table;
  AnsiCodePage(int number, std::shared_ptr<const Table> table);
  int number_ = 0;
  std::shared_ptr<const Table> table_;
};

}  // namespace paydemo
