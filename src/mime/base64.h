// Base64 with the standard alphabet and "=" padding (RFC 4648 section 4):
// one-shot forms for the AUTH exchange, and a streaming writer that cuts the
// text into 76-character lines for attachments (RFC 2045).
#ifndef FILECOURIER_MIME_BASE64_H_
#define FILECOURIER_MIME_BASE64_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/whole_lines_writer.h"
#include "base/writer.h"

namespace filecourier::mime {

// Returns the base64 text of `data`, padded, without line breaks.
std::string EncodeBase64(std::string_view data);

// Returns the bytes that `text` encodes, or a failure naming the offset of
// the first offending character. Strict: no white space, the length a
// multiple of 4, padding only at the end, unused bits of the last group zero.
Result<std::string> DecodeBase64(std::string_view text);

// Returns the size of `n` bytes as Base64LineWriter writes them: 4
// characters per 3 bytes (the last group padded), and a CR LF after every 76
// characters and after the last line.
constexpr uint64_t Base64LinesSize(uint64_t n) {
  const uint64_t chars = (n + 2) / 3 * 4;
  return chars + 2 * ((chars + 75) / 76);
}

// Appends to `out` the text Base64LineWriter writes for `data` written whole
// and closed: for a small input, with no buffer of its own.
void AppendBase64Lines(std::string& out, std::string_view data);

// The routines that encode whole lines: portable code, and on x86-64 one
// with AVX2 instructions. Both give the same text.
enum class LineKernel { kScalar, kAVX2 };

// Returns whether this processor can run `kernel`.
bool KernelSupported(LineKernel kernel);

// Returns the fastest kernel this processor can run.
LineKernel FastestKernel();

// Encodes everything written to it into `out` as lines of exactly 76
// characters, each followed by CRLF; the last line (1 to 76 characters) is
// written by Close. The cut depends only on the total count of bytes, never
// on how the input is split between calls. Whole lines go out in writes of
// up to kChunkLines lines, through WholeLinesWriter::WriteLines when `out`
// is one. Memory stays
// constant: a buffer of at most kChunkLines lines, sized to the largest
// write so far.
class Base64LineWriter {
 public:
  // `kernel` must be one this processor supports.
  explicit Base64LineWriter(Writer& out, LineKernel kernel = FastestKernel())
      : out_(out), lines_(AsWholeLinesWriter(out)), kernel_(kernel) {}
  Base64LineWriter(const Base64LineWriter&) = delete;
  Base64LineWriter& operator=(const Base64LineWriter&) = delete;

  // Encodes `data` and writes every completed line to `out`; returns the
  // failure of that write.
  Status Write(std::string_view data);
  // Writes the last, partial line with its padding and CRLF (nothing when
  // the input ended on a line's end); returns the failure of that write.
  Status Close();

  static constexpr size_t kLineInput = 57;   // bytes per 76-character line
  static constexpr size_t kLineOutput = 78;  // 76 characters and CRLF
  // Lines per write: a 256 KiB read of the file leaves in one write.
  static constexpr size_t kChunkLines = 4608;

 private:
  Writer& out_;
  WholeLinesWriter* lines_;  // `out_` when it has the fast path, else null
  LineKernel kernel_;
  std::unique_ptr<char[]> buffer_;
  size_t buffer_lines_ = 0;
  unsigned char pending_[kLineInput];
  size_t pending_size_ = 0;
};

}  // namespace filecourier::mime

#endif  // FILECOURIER_MIME_BASE64_H_
