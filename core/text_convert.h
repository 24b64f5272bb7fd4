#pragma once
// Character-set conversion on iconv, shared by the code page, the form codec and the transport.
// Internal to the core library.

#include <iconv.h>

#include <string>
#include <string_view>

namespace paydemo::detail {

// One iconv descriptor, closed when the owner goes.
class IconvHandle {
 public:
  IconvHandle(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
  ~IconvHandle() {
    if (valid()) iconv_close(cd_);
  }
  IconvHandle(const IconvHandle&) = delete;
  IconvHandle& operator=(const IconvHandle&) = delete;
  // iconv_open reports failure as (iconv_t)-1.
  // NOLINTNEXTLINE(performance-no-int-to-ptr)
  bool valid() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
  iconv_t get() const { return cd_; }
  // Back to the initial shift state, e.g. after a conversion error.
  void Reset() const { iconv(cd_, nullptr, nullptr, nullptr, nullptr); }

 private:
  iconv_t cd_;
};

// Converts `bytes` through `cd` and appends the result to `out`. A byte that does not start a
// valid sequence, and an incomplete sequence at the end, each become `replacement` (U+FFFD in the
// target encoding) so that nothing is dropped silently.
void AppendConverted(const IconvHandle& cd, std::string_view bytes, std::string_view replacement,
                     std::string& out);

// AppendConverted for a UTF-8 target.
void AppendAsUtf8(const IconvHandle& cd, std::string_view bytes, std::string& out);

// `bytes` as well-formed UTF-8, appended to `out`: every ill-formed sequence (a stray
// continuation byte, a truncated or overlong form, an encoded surrogate, a code point above
// U+10FFFF, the old 5- and 6-byte forms, the bytes C0, C1 and F5 to FF) becomes U+FFFD, one per
// maximal ill-formed subpart as Unicode recommends, and so does every noncharacter (U+FDD0 to
// U+FDEF and the last two code points of each plane), which no document may carry.
void AppendValidUtf8(std::string_view bytes, std::string& out);

// `bytes` in `charset` (an iconv name) to well-formed UTF-8 (as AppendValidUtf8 leaves it).
// False, with `out` untouched, when iconv does not know the charset.
bool ConvertToUtf8(std::string_view bytes, const char* charset, std::string& out);

}  // namespace paydemo::detail
