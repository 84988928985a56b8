#include "text/utf8.h"

#include <unicode/utf8.h>

#include <cstdint>

namespace filecourier::text {

std::string ReplaceInvalidUTF8(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    size_t start = i;
    // ASCII is valid as it is; it is copied a run at a time.
    while (i < text.size() && s[i] < 0x80) ++i;
    if (i > start) {
      out.append(text.substr(start, i - start));
      continue;
    }
    UChar32 c;
    U8_NEXT(s, i, text.size(), c);
    if (c < 0) {
      out += "\xEF\xBF\xBD";
      i = start + 1;
    } else {
      out.append(text.substr(start, i - start));
    }
  }
  return out;
}

}  // namespace filecourier::text
