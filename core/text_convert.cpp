#include "core/text_convert.h"

#include <cerrno>

namespace paydemo::detail {

void AppendConverted(const IconvHandle& cd, std::string_view bytes, std::string_view replacement,
                     std::string& out) {
  char buffer[4096];
  char* in = const_cast<char*>(bytes.data());  // iconv's signature; the input is not written
  std::size_t inLeft = bytes.size();
  cd.Reset();
  while (inLeft > 0) {
    char* outPtr = buffer;
    std::size_t outLeft = sizeof buffer;
    const std::size_t rc = iconv(cd.get(), &in, &inLeft, &outPtr, &outLeft);
    const int error = errno;
    out.append(buffer, static_cast<std::size_t>(outPtr - buffer));
    if (rc != static_cast<std::size_t>(-1) || error == E2BIG) continue;
    // EILSEQ or EINVAL: one replacement for the offending byte, then carry on after it.
    out += replacement;
    ++in;
    --inLeft;
    cd.Reset();
  }
  // Flush a stateful encoding's pending output.
  char* outPtr = buffer;
  std::size_t outLeft = sizeof buffer;
  iconv(cd.get(), nullptr, nullptr, &outPtr, &outLeft);
  out.append(buffer, static_cast<std::size_t>(outPtr - buffer));
}

void AppendAsUtf8(const IconvHandle& cd, std::string_view bytes, std::string& out) {
  AppendConverted(cd, bytes, "\xEF\xBF\xBD", out);
}

bool ConvertToUtf8(std::string_view bytes, const char* charset, std::string& out) {
  IconvHandle cd("UTF-8", charset);
  if (!cd.valid()) return false;
  AppendAsUtf8(cd, bytes, out);
  return true;
}

}  // namespace paydemo::detail
