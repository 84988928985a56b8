/*
 * Converts between bytes and padded base64, in one piece or as a stream of CRLF-ended lines.
 * EncodeBase64 and the line writer share Encode, which works on groups of three bytes through a
 * table built at compile time. DecodeBase64 is strict and reports the offset of the first bad
 * character. Base64LineWriter holds back an incomplete line in pending_ between writes, so Close
 * must be called to get the last one out.
 */
#include "smtp/base64.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

namespace filecourier::smtp {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Every 12-bit value as its two characters, so a group of three bytes costs
// two lookups.
constexpr std::array<std::array<char, 2>, 4096> kPairs = [] {
  // The upper six bits pick the first character, the lower six the second. "Man" is 0x4d616e:
  // 0x4d6 gives "TW" and 0x16e gives "Fu".
  std::array<std::array<char, 2>, 4096> pairs{};
  for (size_t i = 0; i < pairs.size(); ++i) pairs[i] = {kAlphabet[i >> 6], kAlphabet[i & 63]};
  return pairs;
}();

// Maps a character to its 6-bit value, or -1 if it is not in the alphabet. "=" is -1 too, so a
// misplaced pad fails like any other bad character.
constexpr std::array<int8_t, 256> kValues = [] {
  std::array<int8_t, 256> values{};
  values.fill(-1);
  for (int i = 0; i < 64; ++i) values[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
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
    // Missing bytes count as zero bits: "M" becomes 0x4d0000, which gives "TQ==".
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

const unsigned char* Bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

std::unexpected<Error> InvalidAt(size_t offset) {
  return Fail("invalid base64 text at offset " + std::to_string(offset));
}

constexpr size_t kLineOutput = 78;   // 76 characters and CRLF
constexpr size_t kChunkLines = 840;  // lines per write, just under 64 KiB

char* EncodeLine(const unsigned char* in, size_t n, char* out) {
  out = Encode(in, n, out);
  *out++ = '\r';
  *out++ = '\n';
  return out;
}

}  // namespace

std::string EncodeBase64(std::string_view data) {
  // Rounds up to whole groups, so 4 bytes take 8 characters; Encode writes exactly this many.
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
    // Moves the value to where a full group would have it, so the output bytes sit at the same
    // shifts whatever the padding.
    v <<= 6 * pads;
    // Bits that no output byte takes must be zero, so each text has one form.
    if ((pads == 1 && (v & 0xff) != 0) || (pads == 2 && (v & 0xffff) != 0)) {
      // Names the last character before the pads. "TQ==" decodes to "M", but "TR==" leaves
      // 0x4d1000 with a stray bit and fails at offset 1.
      return InvalidAt(i + 3 - pads);
    }
    out.push_back(static_cast<char>(v >> 16));
    if (pads < 2) out.push_back(static_cast<char>(v >> 8));
    if (pads < 1) out.push_back(static_cast<char>(v));
  }
  return out;
}

Status Base64LineWriter::Write(std::string_view data) {
  char buf[kChunkLines * kLineOutput];
  char* o = buf;
  const unsigned char* p = Bytes(data);
  size_t n = data.size();
  if (pending_size_ > 0) {
    size_t take = std::min(kLineInput - pending_size_, n);
    std::memcpy(pending_ + pending_size_, p, take);
    pending_size_ += take;
    p += take;
    n -= take;
    // Still no full line: the bytes stay in pending_ and nothing is written.
    if (pending_size_ < kLineInput) return {};
    o = EncodeLine(pending_, kLineInput, o);
    pending_size_ = 0;
  }
  for (; n >= kLineInput; p += kLineInput, n -= kLineInput) {
    // The buffer holds a whole number of lines, so `o` meets its end exactly. Flushing only when
    // another line is due keeps the final write from being empty.
    if (o == buf + sizeof buf) {
      if (auto st = out_.Write(std::string_view(buf, sizeof buf)); !st) return st;
      o = buf;
    }
    o = EncodeLine(p, kLineInput, o);
  }
  std::memcpy(pending_, p, n);
  pending_size_ = n;
  if (o == buf) return {};
  return out_.Write(std::string_view(buf, static_cast<size_t>(o - buf)));
}

// Writes the short last line, padded if needed and ended by CRLF. With nothing pending it writes
// nothing, so a second call is harmless.
Status Base64LineWriter::Close() {
  if (pending_size_ == 0) return {};
  char line[kLineOutput];
  char* end = EncodeLine(pending_, pending_size_, line);
  pending_size_ = 0;
  return out_.Write(std::string_view(line, static_cast<size_t>(end - line)));
}

}  // namespace filecourier::smtp
