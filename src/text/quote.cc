#include "text/quote.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace filecourier::text {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Returns how many bytes from the start of `s` are printable ASCII other
// than the quote and the backslash: the common run, copied as it is.
size_t PlainRun(std::string_view s) {
  size_t n = 0;
  while (n < s.size() && s[n] >= 0x20 && s[n] < 0x7F && s[n] != '"' && s[n] != '\\') ++n;
  return n;
}

bool IsPrintable(UChar32 cp) {
  if (cp >= 0x20 && cp <= 0x7E) return true;
  if (cp <= 0xFF) return cp >= 0xA1 && cp != 0xAD;
  constexpr uint32_t kPrintable =
      U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK;
  return (U_GET_GC_MASK(cp) & kPrintable) != 0;
}

void AppendHex(std::string& out, uint32_t value, int digits) {
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
  while (!s.empty()) {
    if (const size_t run = PlainRun(s); run > 0) {
      out.append(s.substr(0, run));
      s.remove_prefix(run);
      bytes += run;
      continue;
    }
    // ICU rejects stray, truncated and overlong sequences, surrogates and
    // values above U+10FFFF alike; only the first byte of such is escaped.
    size_t len = 0;
    UChar32 cp;
    U8_NEXT(bytes, len, s.size(), cp);
    if (cp < 0) {
      out += "\\x";
      AppendHex(out, bytes[0], 2);
      s.remove_prefix(1);
      ++bytes;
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
    bytes += len;
  }
  out += '"';
}

void AppendEscapedLine(std::string& out, std::string_view s) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
  size_t i = 0, copied = 0;
  while (i < s.size()) {
    if (bytes[i] >= 0x20 && bytes[i] < 0x7F) {  // the common case, kept as it is
      ++i;
      continue;
    }
    size_t start = i;
    UChar32 cp;
    U8_NEXT(bytes, i, s.size(), cp);
    const bool escape = cp < 0 || (cp < 0x20 && cp != '\t') || (cp >= 0x7F && cp <= 0x9F) ||
                        cp == 0x2028 || cp == 0x2029;
    if (!escape) continue;
    out.append(s.substr(copied, start - copied));
    if (cp < 0) {
      // Only the first byte of a broken sequence; the rest is looked at again.
      i = start + 1;
      out += "\\x";
      AppendHex(out, bytes[start], 2);
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp <= 0x7F) {
      out += "\\x";
      AppendHex(out, cp, 2);
    } else {
      out += "\\u";
      AppendHex(out, cp, 4);
    }
    copied = i;
  }
  out.append(s.substr(copied));
}

std::string Quote(std::string_view s) {
  std::string out;
  AppendQuoted(out, s);
  return out;
}

}  // namespace filecourier::text
