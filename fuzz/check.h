// What the fuzz targets share: a property check, feeding a streaming
// encoder in pieces whose size the input chooses, and reading its lines.
#ifndef FILECOURIER_FUZZ_CHECK_H_
#define FILECOURIER_FUZZ_CHECK_H_

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/writer.h"

namespace fuzz {

// Ends the run as a finding (libFuzzer keeps the input) when `ok` is false.
inline void Check(bool ok) {
  if (!ok) std::abort();
}

// What an encoder of type W (a Writer onto a Writer) made of the input after
// its first byte, written in pieces of 1 to 97 bytes (chosen by that first
// byte) and then closed; every call must succeed. Nothing for an empty input.
struct Encoded {
  std::string_view in;
  std::string out;
};
template <class W>
Encoded EncodeInPieces(const uint8_t* data, size_t size) {
  if (size == 0) return {};
  filecourier::StringWriter out;
  W writer(out);
  size_t piece = data[0] % 97 + 1;
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  for (size_t at = 0; at < in.size(); at += piece)
    Check(writer.Write(in.substr(at, piece)).has_value());
  Check(writer.Close().has_value());
  return {in, std::string(out.text())};
}

// Splits `text` at each CRLF; the last line is what follows the last CRLF
// (empty when `text` ends in one). No line holds a CR or LF of its own.
inline std::vector<std::string_view> CrlfLines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (;;) {
    const size_t end = text.find("\r\n");
    lines.push_back(text.substr(0, end));
    Check(lines.back().find_first_of("\r\n") == std::string_view::npos);
    if (end == std::string_view::npos) return lines;
    text.remove_prefix(end + 2);
  }
}

}  // namespace fuzz

#endif  // FILECOURIER_FUZZ_CHECK_H_
