// The base64 writers: the streaming line writer, fed in pieces of sizes
// taken from the input, must give lines of exactly 76 characters (the last
// 1 to 76) each ending in CRLF, whose decoding by an independent decoder is
// the input; the one-shot encoder and the strict decoder must agree.
#include "fuzz/check.h"
#include "mime/base64.h"

using fuzz::Check;

using namespace filecourier;

namespace {

constexpr std::string_view kDigits =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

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
      const size_t v = kDigits.find(c);
      Check(v != std::string_view::npos);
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
  const auto [in, out] = fuzz::EncodeInPieces<mime::Base64LineWriter>(data, size);
  std::vector<std::string_view> lines = fuzz::CrlfLines(out);
  Check(lines.back().empty());  // every line ends in CRLF
  lines.pop_back();
  std::string joined;
  for (size_t i = 0; i < lines.size(); ++i) {
    const bool last = i + 1 == lines.size();
    Check(lines[i].size() == 76 || (last && !lines[i].empty() && lines[i].size() < 76));
    joined.append(lines[i]);
  }
  Check(Decode(joined) == in);
  Check(mime::EncodeBase64(in) == joined);
  auto back = mime::DecodeBase64(joined);
  Check(back && *back == in);

  // The strict decoder on arbitrary text: what it accepts re-encodes to the
  // very same text.
  if (auto decoded = mime::DecodeBase64(in)) Check(mime::EncodeBase64(*decoded) == in);
  return 0;
}
