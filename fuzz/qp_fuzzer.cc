// The quoted-printable writer, fed in pieces of sizes taken from the input:
// every line of its output holds at most 76 characters, ends in CRLF (the
// last one aside), holds only printable ASCII, space and tab, never ends in
// white space, and an independent decoder gives back the input with each
// CR, LF and CR LF made CRLF.
#include "fuzz/check.h"
#include "mime/qp.h"

using fuzz::Check;

using namespace filecourier;

namespace {

// Lower case is not what an encoder writes (RFC 2045 6.7 (1)).
constexpr std::string_view kHexDigits = "0123456789ABCDEF";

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
      const size_t hi = kHexDigits.find(line[i + 1]), lo = kHexDigits.find(line[i + 2]);
      Check(hi != std::string_view::npos && lo != std::string_view::npos);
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
  const auto [in, out] = fuzz::EncodeInPieces<mime::QuotedPrintableWriter>(data, size);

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
  const std::vector<std::string_view> lines = fuzz::CrlfLines(out);
  for (size_t i = 0; i < lines.size(); ++i) {
    const bool soft = DecodeLine(lines[i], decoded);
    if (i + 1 == lines.size()) {
      Check(!soft);  // the last line ends the text
    } else if (!soft) {
      decoded += "\r\n";
    }
  }
  Check(decoded == want);
  return 0;
}
