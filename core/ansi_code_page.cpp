#include "core/ansi_code_page.h"

#include <array>
#include <map>
#include <mutex>

#include "core/text_convert.h"

namespace paydemo {

namespace {
constexpr std::uint16_t kDefaultCharacter = '?';
std::string IconvName(int number) { return "CP" + std::to_string(number); }
}  // namespace

struct AnsiCodePage::Table {
  std::array<std::uint16_t, 0x10000> codes{};
};

AnsiCodePage::AnsiCodePage(int number, std::shared_ptr<const Table> table)
    : number_(number), table_(std::move(table)) {}

std::optional<AnsiCodePage> AnsiCodePage::Open(int number, std::string* error) {
  // One pass over every UTF-16 code unit through a single descriptor; nullptr when iconv
  // lacks the code page.
  static const auto buildTable = [](int number) -> std::shared_ptr<const Table> {
    const std::string name = IconvName(number);
    detail::IconvHandle cd(name.c_str(), "UTF-16LE");
    if (!cd.valid()) return nullptr;
    auto table = std::make_shared<Table>();
    for (std::uint32_t unit = 0; unit < 0x10000; ++unit) {
      std::uint16_t& code = table->codes[unit];
      code = kDefaultCharacter;
      if (unit >= 0xD800 && unit <= 0xDFFF) continue;  // a lone half has no character of its own
      char in[2] = {static_cast<char>(unit & 0xFF), static_cast<char>(unit >> 8)};
      char out[8];
      char* inPtr = in;
      char* outPtr = out;
      std::size_t inLeft = sizeof in;
      std::size_t outLeft = sizeof out;
      cd.Reset();
      if (iconv(cd.get(), &inPtr, &inLeft, &outPtr, &outLeft) != 0 || inLeft != 0) continue;
      iconv(cd.get(), nullptr, nullptr, &outPtr, &outLeft);
      const auto length = static_cast<std::size_t>(outPtr - out);
      const auto byte = [&](std::size_t i) {
        return static_cast<std::uint16_t>(static_cast<unsigned char>(out[i]));
      };
      if (length == 1) {
        code = byte(0);
      } else if (length == 2) {
        code = static_cast<std::uint16_t>(byte(0) << 8 | byte(1));
      }
    }
    return table;
  };
  // Tables are kept for the life of the process: a program uses one or two code pages, and
  // building one costs 64 Ki conversions.
  static std::mutex mutex;
  static std::map<int, std::shared_ptr<const Table>> cache;
  std::lock_guard lock(mutex);
  auto& slot = cache[number];
  if (!slot && number > 0) slot = buildTable(number);
  if (!slot) {
    cache.erase(number);
    if (error) *error = "code page " + std::to_string(number) + " is not known to iconv";
    return std::nullopt;
  }
  return AnsiCodePage(number, slot);
}

const AnsiCodePage& AnsiCodePage::Default() {
  static const AnsiCodePage page = [] {
    if (auto opened = Open(1252)) return *opened;
    // Without the C library's code page modules, keep ASCII and mark everything else unknown.
    auto table = std::make_shared<Table>();
    for (std::uint32_t unit = 0; unit < 0x10000; ++unit) {
      table->codes[unit] = unit < 0x80 ? static_cast<std::uint16_t>(unit) : kDefaultCharacter;
    }
    return AnsiCodePage(1252, std::move(table));
  }();
  return page;
}

std::uint16_t AnsiCodePage::Code(char16_t unit) const { return table_->codes[unit]; }

std::string AnsiCodePage::ToUtf8(std::string_view bytes) const {
  std::string out;
  const std::string name = IconvName(number_);
  if (!detail::ConvertToUtf8(bytes, name.c_str(), out)) {
    detail::ConvertToUtf8(bytes, "ASCII", out);
  }
  return out;
}

}  // namespace paydemo
