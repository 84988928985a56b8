#include "mime/base64.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace filecourier::mime {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Every 12-bit value as its two characters, so a group of three bytes costs
// two lookups.
constexpr std::array<std::array<char, 2>, 4096> kPairs = [] {
  std::array<std::array<char, 2>, 4096> pairs{};
  for (size_t i = 0; i < pairs.size(); ++i) pairs[i] = {kAlphabet[i >> 6], kAlphabet[i & 63]};
  return pairs;
}();

constexpr std::array<int8_t, 256> kValues = [] {
  std::array<int8_t, 256> values{};
  values.fill(-1);
  for (int i = 0; i < 64; ++i)
    values[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return values;
}();

// Encodes `n` bytes, padding a last group of one or two; returns the end.
char* Encode(const unsigned char* in, size_t n, char* out) {
  size_t whole = n - n % 3;
  for (size_t i = 0; i < whole; i += 3) {
    uint32_t v = uint32_t{in[i]} << 16 | uint32_t{in[i + 1]} << 8 | in[i + 2];
    std::memcpy(out, kPairs[v >> 12].data(), 2);
    std::memcpy(out + 2, kPairs[v & 0xfff].data(), 2);
    out += 4;
  }
  if (n % 3 != 0) {
    uint32_t v = uint32_t{in[whole]} << 16;
    if (n % 3 == 2) v |= uint32_t{in[whole + 1]} << 8;
    out[0] = kAlphabet[v >> 18];
    out[1] = kAlphabet[(v >> 12) & 63];
    out[2] = n % 3 == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out[3] = '=';
    out += 4;
  }
  return out;
}

const unsigned char* Bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

std::unexpected<Error> InvalidAt(size_t offset) {
  return Fail("invalid base64 text at offset " + std::to_string(offset));
}

constexpr size_t kLineInput = Base64LineWriter::kLineInput;
constexpr size_t kLineOutput = Base64LineWriter::kLineOutput;

char* EncodeLine(const unsigned char* in, size_t n, char* out) {
  out = Encode(in, n, out);
  *out++ = '\r';
  *out++ = '\n';
  return out;
}

// Encodes `lines` lines of kLineInput bytes each; returns the end.
char* EncodeLinesScalar(const unsigned char* in, size_t lines, char* out) {
  for (; lines > 0; --lines, in += kLineInput) out = EncodeLine(in, kLineInput, out);
  return out;
}

#if defined(__x86_64__)
// 24 bytes at `in` (the low lane takes bytes 0 to 11, the high lane, loaded
// from in + 8, bytes 12 to 23) become 32 characters at `out`. Reads exactly
// in[0] to in[23].
__attribute__((target("avx2"))) inline void Encode24(const unsigned char* in, char* out) {
  const __m256i bytes = _mm256_inserti128_si256(
      _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in))),
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 8)), 1);
  // Each group of three bytes b0 b1 b2 into a 32-bit word as b1 b0 b2 b1,
  // so each 16-bit half holds two of the four 6-bit values.
  const __m256i groups = _mm256_shuffle_epi8(
      bytes, _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10,  //
                              5, 4, 6, 5, 8, 7, 9, 8, 11, 10, 12, 11, 14, 13, 15, 14));
  // Shift the first and third values down to bits 0 to 5 of their half,
  // the second and fourth up to bits 8 to 13: one value per byte.
  const __m256i first = _mm256_mulhi_epu16(_mm256_and_si256(groups, _mm256_set1_epi32(0x0fc0fc00)),
                                           _mm256_set1_epi32(0x04000040));
  const __m256i second = _mm256_mullo_epi16(_mm256_and_si256(groups, _mm256_set1_epi32(0x003f03f0)),
                                            _mm256_set1_epi32(0x01000010));
  const __m256i values = _mm256_or_si256(first, second);
  // The alphabet in five ranges, each an offset added to the value: 0 to 25
  // ("A"), 26 to 51 ("a" - 26), 52 to 61 ("0" - 52), 62 ("+") and 63 ("/").
  __m256i range = _mm256_subs_epu8(values, _mm256_set1_epi8(51));  // 1 to 12 for 52 to 63
  range = _mm256_or_si256(range, _mm256_and_si256(_mm256_cmpgt_epi8(_mm256_set1_epi8(26), values),
                                                  _mm256_set1_epi8(13)));
  const __m256i offsets =
      _mm256_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                       '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0,  //
                       'a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                       '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
  const __m256i text = _mm256_add_epi8(values, _mm256_shuffle_epi8(offsets, range));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), text);
}

// As EncodeLinesScalar. A line is bytes 0 to 23, 24 to 47 and 33 to 56;
// the last overlaps the second, and writes characters 44 to 63 again, alike.
__attribute__((target("avx2"))) char* EncodeLinesAVX2(const unsigned char* in, size_t lines,
                                                      char* out) {
  for (; lines > 0; --lines, in += kLineInput, out += kLineOutput) {
    Encode24(in, out);
    Encode24(in + 24, out + 32);
    Encode24(in + 33, out + 44);
    out[76] = '\r';
    out[77] = '\n';
  }
  return out;
}
#endif

char* EncodeLines(LineKernel kernel, const unsigned char* in, size_t lines, char* out) {
#if defined(__x86_64__)
  if (kernel == LineKernel::kAVX2) return EncodeLinesAVX2(in, lines, out);
#endif
  (void)kernel;
  return EncodeLinesScalar(in, lines, out);
}

}  // namespace

std::string EncodeBase64(std::string_view data) {
  std::string out((data.size() + 2) / 3 * 4, '\0');
  Encode(Bytes(data), data.size(), out.data());
  return out;
}

Result<std::string> DecodeBase64(std::string_view text) {
  if (text.size() % 4 != 0) {
    return Fail("invalid base64 text: length " + std::to_string(text.size()) +
                " is not a multiple of 4");
  }
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    // Pad characters may stand only at the end: "xx==" or "xxx=".
    size_t pads = 0;
    if (last && text[i + 3] == '=') pads = text[i + 2] == '=' ? 2 : 1;
    uint32_t v = 0;
    for (size_t j = 0; j < 4 - pads; ++j) {
      int8_t d = kValues[static_cast<unsigned char>(text[i + j])];
      if (d < 0) return InvalidAt(i + j);
      v = v << 6 | static_cast<uint32_t>(d);
    }
    v <<= 6 * pads;
    // Bits that no output byte takes must be zero, so each text has one form.
    if ((pads == 1 && (v & 0xff) != 0) || (pads == 2 && (v & 0xffff) != 0)) {
      return InvalidAt(i + 3 - pads);
    }
    out.push_back(static_cast<char>(v >> 16));
    if (pads < 2) out.push_back(static_cast<char>(v >> 8));
    if (pads < 1) out.push_back(static_cast<char>(v));
  }
  return out;
}

void AppendBase64Lines(std::string& out, std::string_view data) {
  const size_t at = out.size();
  out.resize(at + Base64LinesSize(data.size()));
  const size_t lines = data.size() / kLineInput;
  char* o = EncodeLines(FastestKernel(), Bytes(data), lines, out.data() + at);
  if (const size_t rest = data.size() % kLineInput; rest != 0) {
    (void)EncodeLine(Bytes(data) + lines * kLineInput, rest, o);
  }
}

bool KernelSupported(LineKernel kernel) {
#if defined(__x86_64__)
  if (kernel == LineKernel::kAVX2) return __builtin_cpu_supports("avx2");
#endif
  return kernel == LineKernel::kScalar;
}

LineKernel FastestKernel() {
  static const LineKernel fastest =
      KernelSupported(LineKernel::kAVX2) ? LineKernel::kAVX2 : LineKernel::kScalar;
  return fastest;
}

Status Base64LineWriter::Write(std::string_view data) {
  const unsigned char* p = Bytes(data);
  size_t n = data.size();
  const size_t lines = (pending_size_ + n) / kLineInput;
  if (lines == 0) {
    std::memcpy(pending_ + pending_size_, p, n);
    pending_size_ += n;
    return {};
  }
  if (buffer_lines_ < std::min(lines, kChunkLines)) {
    buffer_lines_ = std::min(lines, kChunkLines);
    buffer_ = std::make_unique_for_overwrite<char[]>(buffer_lines_ * kLineOutput);
  }
  char* const begin = buffer_.get();
  char* const end = begin + buffer_lines_ * kLineOutput;
  char* o = begin;
  if (pending_size_ > 0) {
    const size_t take = kLineInput - pending_size_;
    std::memcpy(pending_ + pending_size_, p, take);
    p += take;
    n -= take;
    o = EncodeLine(pending_, kLineInput, o);
    pending_size_ = 0;
  }
  while (n >= kLineInput) {
    if (o == end) {
      if (auto st = WriteWholeLines(out_, lines_, std::string_view(begin, end)); !st) return st;
      o = begin;
    }
    const size_t count = std::min(static_cast<size_t>(end - o) / kLineOutput, n / kLineInput);
    o = EncodeLines(kernel_, p, count, o);
    p += count * kLineInput;
    n -= count * kLineInput;
  }
  std::memcpy(pending_, p, n);
  pending_size_ = n;
  return WriteWholeLines(out_, lines_, std::string_view(begin, o));
}

Status Base64LineWriter::Close() {
  if (pending_size_ == 0) return {};
  char line[kLineOutput];
  char* end = EncodeLine(pending_, pending_size_, line);
  pending_size_ = 0;
  return WriteWholeLines(out_, lines_, std::string_view(line, end));
}

}  // namespace filecourier::mime
