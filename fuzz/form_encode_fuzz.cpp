// FormEncode on any bytes, in a single-byte and a double-byte code page: the output keeps its
// shape, and plain ASCII comes back unchanged through FormDecode.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/form_encode.h"

namespace {

bool IsUpperHex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }
bool IsAlnum(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

void CheckShape(const std::string& encoded) {
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    const char c = encoded[i];
    if (IsAlnum(c) || c == '+') continue;
    if (c != '%' || i + 2 >= encoded.size() || !IsUpperHex(encoded[i + 1]) ||
        !IsUpperHex(encoded[i + 2])) {
      std::abort();
    }
    i += 2;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const paydemo::AnsiCodePage cp932 = *paydemo::AnsiCodePage::Open(932);
  const std::string value(reinterpret_cast<const char*>(data), size);
  const auto& cp1252 = paydemo::AnsiCodePage::Default();

  const std::string encoded = paydemo::FormEncode(value, cp1252);
  CheckShape(encoded);
  const std::string encoded932 = paydemo::FormEncode(value, cp932);
  CheckShape(encoded932);
  // Per byte of UTF-8 at most three characters: a single byte escaped, or a double-byte
  // character (two bytes escaped) from a character of two or three UTF-8 bytes.
  if (encoded.size() > 3 * size || encoded932.size() > 3 * size) std::abort();

  bool ascii = true;
  for (unsigned char c : value) ascii = ascii && c < 0x80;
  if (ascii && paydemo::FormDecode(encoded, cp1252) != value) std::abort();
  paydemo::FormDecode(value, cp932);
  return 0;
}
