#include "text/quote.h"

#include <unicode/uchar.h>

#include <cstdint>

namespace filecourier::text {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Decodes one UTF-8 sequence at the start of `s`. Returns its length and sets
// `cp`, or returns 0 when the first byte does not begin a valid sequence
// (stray continuation byte, truncated, overlong, surrogate, above U+10FFFF).
size_t DecodeRune(std::string_view s, char32_t& cp) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  size_t len;
  char32_t min;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2, min = 0x80, cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3, min = 0x800, cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4, min = 0x10000, cp = c & 0x07;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  for (size_t i = 1; i < len; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

bool IsPrintable(char32_t cp) {
  if (cp >= 0x20 && cp <= 0x7E) return true;
  if (cp <= 0xFF) return cp >= 0xA1 && cp != 0xAD;
  constexpr uint32_t kPrintable =
      U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK;
  return (U_GET_GC_MASK(static_cast<UChar32>(cp)) & kPrintable) != 0;
}

void AppendHex(std::string& out, uint32_t value, int digits) {
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  while (!s.empty()) {
    char32_t cp;
    size_t len = DecodeRune(s, cp);
    if (len == 0) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[0]), 2);
      s.remove_prefix(1);
      continue;
    }
    if (cp == '"' || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (IsPrintable(cp)) {
      out.append(s.substr(0, len));
    } else {
      switch (cp) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (cp < 0x20) {
            out += "\\x";
            AppendHex(out, cp, 2);
          } else if (cp <= 0xFFFF) {
            out += "\\u";
            AppendHex(out, cp, 4);
          } else {
            out += "\\U";
            AppendHex(out, cp, 8);
          }
      }
    }
    s.remove_prefix(len);
  }
  out += '"';
}

std::string Quote(std::string_view s) {
  std::string out;
  AppendQuoted(out, s);
  return out;
}

}  // namespace filecourier::text
