// What the fuzz targets share: a property check, and feeding a streaming
// encoder in pieces whose size the input chooses.
#ifndef FILECOURIER_FUZZ_CHECK_H_
#define FILECOURIER_FUZZ_CHECK_H_

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace fuzz {

// Ends the run as a finding (libFuzzer keeps the input) when `ok` is false.
inline void Check(bool ok) {
  if (!ok) std::abort();
}

// Writes the input after its first byte to `writer` in pieces of 1 to 97
// bytes (chosen by that first byte), then closes it; every call must
// succeed. Returns what was written; nothing for an empty input.
template <class W>
std::string_view FeedInPieces(W& writer, const uint8_t* data, size_t size) {
  if (size == 0) return {};
  size_t piece = data[0] % 97 + 1;
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  for (size_t at = 0; at < in.size(); at += piece) Check(writer.Write(in.substr(at, piece)).has_value());
  Check(writer.Close().has_value());
  return in;
}

}  // namespace fuzz

#endif  // FILECOURIER_FUZZ_CHECK_H_
