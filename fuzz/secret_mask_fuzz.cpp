// The secret mask on any text, with a secret taken from the input: whatever the text, what comes
// out holds neither the secret as typed nor as a form sends it, and masking card numbers twice
// changes nothing more. The first byte gives the secret's length, the next bytes the secret.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/form_encode.h"
#include "core/secret_mask.h"
#include "core/text_convert.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t length = std::min<std::size_t>(input[0] % 16, size - 1);
  const std::string secret(input.substr(1, length));
  const std::string_view text = input.substr(1 + length);

  const paydemo::AnsiCodePage& codePage = paydemo::AnsiCodePage::Default();
  const paydemo::SecretMask mask({secret}, codePage);
  const std::string masked = mask.Masked(text);
  // Secrets come from settings, which are UTF-8 text; a secret with a "*" can be made up of a
  // mask and what stands beside it.
  std::string valid;
  paydemo::detail::AppendValidUtf8(secret, valid);
  if (!secret.empty() && valid == secret && secret.find('*') == std::string::npos) {
    if (masked.find(secret) != std::string::npos) std::abort();
    if (masked.find(paydemo::FormEncode(secret, codePage)) != std::string::npos) std::abort();
  }

  const std::string cards = paydemo::MaskCardNumbersIn(text);
  if (paydemo::MaskCardNumbersIn(cards) != cards) std::abort();
  paydemo::MaskCardNumber(text);
  return 0;
}
