// The base64 writers: the streaming line writer, fed in pieces of sizes
// taken from the input, must give lines of exactly 76 characters (the last
// 1 to 76) each ending in CRLF, whose decoding by an independent decoder is
// the input; the one-shot encoder and the strict decoder must agree.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/writer.h"
#include "smtp/base64.h"
#include "fuzz/check.h"

using fuzz::Check;

using namespace filecourier;

namespace {

int Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Decodes padded base64 without line breaks; aborts on anything else.
std::string Decode(std::string_view text) {
  Check(text.size() % 4 == 0);
  std::string out;
  for (size_t i = 0; i < text.size(); i += 4) {
    int pad = 0;
    unsigned group = 0;
    for (size_t j = 0; j < 4; ++j) {
      char c = text[i + j];
      if (c == '=') {
        Check(i + 4 == text.size() && j >= 2);
        ++pad;
        group <<= 6;
        continue;
      }
      Check(pad == 0);
      int v = Value(c);
      Check(v >= 0);
      group = group << 6 | static_cast<unsigned>(v);
    }
    out += static_cast<char>(group >> 16);
    if (pad < 2) out += static_cast<char>(group >> 8 & 0xFF);
    if (pad < 1) out += static_cast<char>(group & 0xFF);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  StringWriter out;
  smtp::Base64LineWriter writer(out);
  std::string_view in = fuzz::FeedInPieces(writer, data, size);

  std::string_view text = out.text();
  std::string joined;
  while (!text.empty()) {
    size_t end = text.find("\r\n");
    Check(end != std::string_view::npos);
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 2);
    Check(line.size() == 76 || (text.empty() && !line.empty() && line.size() < 76));
    Check(line.find_first_of("\r\n") == std::string_view::npos);
    joined.append(line);
  }
  Check(Decode(joined) == in);
  Check(smtp::EncodeBase64(in) == joined);
  auto back = smtp::DecodeBase64(joined);
  Check(back && *back == in);

  // The strict decoder on arbitrary text: what it accepts re-encodes to the
  // very same text.
  if (auto decoded = smtp::DecodeBase64(in)) Check(smtp::EncodeBase64(*decoded) == in);
  return 0;
}
