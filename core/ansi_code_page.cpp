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

// The UTF-16 -> code page map, filled on the first look-up rather than when the page is opened:
// filling it takes 64 Ki conversions, milliseconds that a program's start would spend before its
// window shows, for a map that is first needed when a request is encoded.
struct AnsiCodePage::Table {
  // 0 stands for plain ASCII, every other unit unknown.
  explicit Table(int number) : number(number) {}

  const std::array<std::uint16_t, 0x10000>& Codes() const {
    std::call_once(filled, [this] { Fill(); });
    return codes;
  }

  const int number;

 private:
  void Fill() const {
    const auto asciiOnly = [this] {
      for (std::uint32_t unit = 0; unit < 0x10000; ++unit) {
        codes[unit] = unit < 0x80 ? static_cast<std::uint16_t>(unit) : kDefaultCharacter;
      }
    };
    if (number <= 0) return asciiOnly();
    const std::string name = IconvName(number);
    detail::IconvHandle cd(name.c_str(), "UTF-16LE");
    // The page was opened once already; should iconv refuse it now, ASCII still encodes.
    if (!cd.valid()) return asciiOnly();
    for (std::uint32_t unit = 0; unit < 0x10000; ++unit) {
      codes[unit] = kDefaultCharacter;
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
        codes[unit] = byte(0);
      } else if (length == 2) {
        codes[unit] = static_cast<std::uint16_t>(byte(0) << 8 | byte(1));
      }
    }
  }

  mutable std::once_flag filled;
  mutable std::array<std::uint16_t, 0x10000> codes{};
};

AnsiCodePage::AnsiCodePage(int number, std::shared_ptr<const Table> table)
    : number_(number), table_(std::move(table)) {}

std::optional<AnsiCodePage> AnsiCodePage::Open(int number, std::string* error) {
  // Tables are kept for the life of the process: a program uses one or two code pages.
  static std::mutex mutex;
  static std::map<int, std::shared_ptr<const Table>> cache;
  std::lock_guard lock(mutex);
  auto& slot = cache[number];
  if (!slot && number > 0) {
    // Whether iconv knows the page is settled here, so that a wrong page is refused at once.
    const std::string name = IconvName(number);
    if (detail::IconvHandle(name.c_str(), "UTF-16LE").valid())
      slot = std::make_shared<const Table>(number);
  }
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
    return AnsiCodePage(1252, std::make_shared<const Table>(0));
  }();
  return page;
}

std::uint16_t AnsiCodePage::Code(char16_t unit) const { return table_->Codes()[unit]; }

std::string AnsiCodePage::ToUtf8(std::string_view bytes) const {
  std::string out;
  const std::string name = IconvName(number_);
  if (!detail::ConvertToUtf8(bytes, name.c_str(), out)) {
    detail::ConvertToUtf8(bytes, "ASCII", out);
  }
  return out;
}

}  // namespace paydemo
