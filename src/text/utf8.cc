/*
 * Steps through UTF-8 text with ICU's U8_NEXT, which moves the index on and yields a negative
 * value for a malformed sequence, to repair such text or to look for control characters.
 */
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
      // U8_NEXT may have passed several bytes, so going back gives one replacement per byte: a
      // truncated "\xe2\x82" yields two.
      i = start + 1;
    } else {
      out.append(text.substr(start, i - start));
    }
  }
  return out;
}

bool HoldsControl(std::string_view text, std::string_view allowed) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  for (size_t i = 0; i < text.size();) {
    UChar32 c;
    U8_NEXT(s, i, text.size(), c);
    // A malformed sequence is negative and fits neither range.
    const bool control = (c >= 0 && c < 0x20) || (c >= 0x7F && c <= 0x9F);
    if (control && allowed.find(static_cast<char>(c)) == std::string_view::npos) return true;
  }
  return false;
}

}  // namespace filecourier::text
