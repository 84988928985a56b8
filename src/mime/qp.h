// Quoted-printable encoding of a message body in text mode (RFC 2045
// section 6.7): CR, LF and CR LF each end a line with CRLF, lines hold at
// most 76 characters, trailing white space before a line end is escaped.
#ifndef FILECOURIER_MIME_QP_H_
#define FILECOURIER_MIME_QP_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/writer.h"

namespace filecourier::mime {

// Encodes everything written to it into `out`. Completed lines are gathered
// and written in large pieces; the current line stays pending until Close.
class QuotedPrintableWriter {
 public:
  explicit QuotedPrintableWriter(Writer& out);
  QuotedPrintableWriter(const QuotedPrintableWriter&) = delete;
  QuotedPrintableWriter& operator=(const QuotedPrintableWriter&) = delete;

  // Encodes `data`; returns the failure of a write to `out`. After a failure
  // the rest of `data`, and everything written later, is dropped and the text
  // whose write failed stays pending.
  Status Write(std::string_view data);
  // Escapes a trailing space or tab of the current line and writes all that
  // is pending, without a line break; returns the failure of that write.
  Status Close();

 private:
  void SoftBreak();
  void HardBreak();
  void EscapeLastWhiteSpace();
  void AppendEscape(unsigned char byte);
  bool Flush();

  Writer& out_;
  std::string done_;  // completed lines with their line breaks, not yet written
  char line_[75];     // the current line
  size_t line_size_ = 0;
  bool cr_ = false;
  Status status_;  // the failure of a write, which ends the encoding
};

}  // namespace filecourier::mime

#endif  // FILECOURIER_MIME_QP_H_
