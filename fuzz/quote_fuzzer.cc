// The quoted form and the log-line escape on any bytes. The quoted form is
// one line between two double quotes that an independent reader turns back
// into the input; the escaped line holds no control character but tab, no
// line separator and only valid UTF-8.
#include <unicode/utf8.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "text/quote.h"

using fuzz::Check;

namespace {

uint32_t Hex(std::string_view digits) {
  uint32_t v = 0;
  for (char c : digits) {
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    Check(d >= 0);
    v = v << 4 | static_cast<uint32_t>(d);
  }
  return v;
}

void AppendUTF8(std::string& out, uint32_t cp) {
  Check(cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF));
  uint8_t buf[4];
  size_t n = 0;
  U8_APPEND_UNSAFE(buf, n, cp);
  out.append(reinterpret_cast<char*>(buf), n);
}

// Reads a quoted form back; aborts on anything the quoting never writes.
std::string Unquote(std::string_view q) {
  Check(q.size() >= 2 && q.front() == '"' && q.back() == '"');
  q = q.substr(1, q.size() - 2);
  std::string out;
  for (size_t i = 0; i < q.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(q[i]);
    Check(c >= 0x20 && c != 0x7F && c != '"');
    if (c != '\\') {
      out += static_cast<char>(c);
      continue;
    }
    Check(i + 1 < q.size());
    char e = q[++i];
    size_t digits = e == 'x' ? 2 : e == 'u' ? 4 : e == 'U' ? 8 : 0;
    if (digits > 0) {
      Check(i + digits < q.size());
      uint32_t v = Hex(q.substr(i + 1, digits));
      i += digits;
      if (e == 'x') {
        out += static_cast<char>(v);
      } else {
        AppendUTF8(out, v);
      }
      continue;
    }
    switch (e) {
      case '"':
      case '\\': out += e; break;
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'v': out += '\v'; break;
      default: Check(false);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string quoted = filecourier::text::Quote(in);
  Check(Unquote(quoted) == in);

  std::string line = "prefix ";
  filecourier::text::AppendEscapedLine(line, in);
  Check(line.starts_with("prefix "));
  const auto* bytes = reinterpret_cast<const uint8_t*>(line.data());
  for (size_t i = 0; i < line.size();) {
    UChar32 cp;
    U8_NEXT(bytes, i, line.size(), cp);
    Check(cp >= 0);
    Check(cp == '\t' || (cp >= 0x20 && cp != 0x7F && !(cp >= 0x80 && cp <= 0x9F)));
    Check(cp != 0x2028 && cp != 0x2029);
  }
  // Printable ASCII passes unchanged.
  if (in.find_first_not_of(
          " !\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_`abcdefghijklmnopqrstuvwxyz{|}~\t") ==
      std::string_view::npos) {
    Check(line.substr(7) == in);
  }
  return 0;
}
