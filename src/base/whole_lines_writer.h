// A fast path for text that the SMTP data stream need not examine: runs of
// whole lines, such as an attachment's base64, that no dot-stuffing or line
// end mending can change.
#ifndef FILECOURIER_BASE_WHOLE_LINES_WRITER_H_
#define FILECOURIER_BASE_WHOLE_LINES_WRITER_H_

#include <string_view>

#include "base/error.h"
#include "base/writer.h"

namespace filecourier {

class WholeLinesWriter : public Writer {
 public:
  // Writes `lines`: whole lines, each ending in CR LF, none starting with
  // "." and none holding another CR or LF, which a writer that rewrites
  // line starts or line ends may pass on unexamined.
  virtual Status WriteLines(std::string_view lines) = 0;
};

// Writes `lines` (as WholeLinesWriter::WriteLines requires them) to `out`:
// through its fast path when it has one (`fast`, which is `out` or null),
// else as any text. Callers find `fast` once, with AsWholeLinesWriter.
inline Status WriteWholeLines(Writer& out, WholeLinesWriter* fast, std::string_view lines) {
  return fast != nullptr ? fast->WriteLines(lines) : out.Write(lines);
}

// Returns `out` when it takes whole lines on a fast path, else null.
inline WholeLinesWriter* AsWholeLinesWriter(Writer& out) {
  return dynamic_cast<WholeLinesWriter*>(&out);
}

}  // namespace filecourier

#endif  // FILECOURIER_BASE_WHOLE_LINES_WRITER_H_
