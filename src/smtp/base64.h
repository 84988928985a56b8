// Base64 with the standard alphabet and "=" padding (RFC 4648 section 4):
// one-shot forms for the AUTH exchange, and a streaming writer that cuts the
// text into 76-character lines for attachments (RFC 2045).
#ifndef FILECOURIER_SMTP_BASE64_H_
#define FILECOURIER_SMTP_BASE64_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/writer.h"

namespace filecourier::smtp {

// Returns the base64 text of `data`, padded, without line breaks.
std::string EncodeBase64(std::string_view data);

// Returns the bytes that `text` encodes, or a failure naming the offset of
// the first offending character. Strict: no white space, the length a
// multiple of 4, padding only at the end, unused bits of the last group zero.
Result<std::string> DecodeBase64(std::string_view text);

// Encodes everything written to it into `out` as lines of exactly 76
// characters, each followed by CRLF; the last line (1 to 76 characters) is
// written by Close. The cut depends only on the total count of bytes, never
// on how the input is split between calls. Memory stays constant.
class Base64LineWriter {
 public:
  explicit Base64LineWriter(Writer& out) : out_(out) {}
  Base64LineWriter(const Base64LineWriter&) = delete;
  Base64LineWriter& operator=(const Base64LineWriter&) = delete;

  // Encodes `data` and writes every completed line to `out`; returns the
  // failure of that write.
  Status Write(std::string_view data);
  // Writes the last, partial line with its padding and CRLF (nothing when
  // the input ended on a line's end); returns the failure of that write.
  Status Close();

  static constexpr size_t kLineInput = 57;  // bytes per 76-character line

 private:
  Writer& out_;
  unsigned char pending_[kLineInput];
  size_t pending_size_ = 0;
};

}  // namespace filecourier::smtp

#endif  // FILECOURIER_SMTP_BASE64_H_
