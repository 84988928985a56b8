// The quoted-printable writer, fed in pieces of sizes taken from the input:
// every line of its output holds at most 76 characters, ends in CRLF (the
// last one aside), holds only printable ASCII, space and tab, never ends in
// white space, and an independent decoder gives back the input with each
// CR, LF and CR LF made CRLF.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/writer.h"
#include "smtp/qp.h"
#include "fuzz/check.h"

using fuzz::Check;

using namespace filecourier;

namespace {

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;  // lower case is not what an encoder writes (RFC 2045 6.7 (1))
}

// Checks one line (without its CRLF) and appends its decoding; returns
// whether it ended in a soft break.
bool DecodeLine(std::string_view line, std::string& out) {
  Check(line.size() <= 76);
  if (!line.empty()) Check(line.back() != ' ' && line.back() != '\t');
  for (size_t i = 0; i < line.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(line[i]);
    if (c == '=') {
      if (i + 1 == line.size()) return true;
      Check(i + 2 < line.size());
      int hi = Hex(line[i + 1]), lo = Hex(line[i + 2]);
      Check(hi >= 0 && lo >= 0);
      out += static_cast<char>(hi << 4 | lo);
      i += 2;
      continue;
    }
    Check(c == ' ' || c == '\t' || (c >= 33 && c <= 126));
    out += static_cast<char>(c);
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  StringWriter out;
  smtp::QuotedPrintableWriter writer(out);
  std::string_view in = fuzz::FeedInPieces(writer, data, size);

  std::string want;
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '\r' || in[i] == '\n') {
      if (in[i] == '\r' && i + 1 < in.size() && in[i + 1] == '\n') ++i;
      want += "\r\n";
    } else {
      want += in[i];
    }
  }

  std::string decoded;
  std::string_view text = out.text();
  for (;;) {
    size_t end = text.find("\r\n");
    std::string_view line = text.substr(0, end);
    Check(line.find_first_of("\r\n") == std::string_view::npos);
    bool soft = DecodeLine(line, decoded);
    if (end == std::string_view::npos) {
      Check(!soft);
      break;
    }
    if (!soft) decoded += "\r\n";
    text.remove_prefix(end + 2);
  }
  Check(decoded == want);
  return 0;
}
