// The connection's received bytes, cut into lines.
#ifndef FILECOURIER_SMTP_LINE_BUFFER_H_
#define FILECOURIER_SMTP_LINE_BUFFER_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "smtp/conn.h"

namespace filecourier::smtp {

// Bytes received and not yet returned. Lines come out without their LF; a
// CR before it is kept.
class LineBuffer {
 public:
  // Bytes asked of the stream per Fill: one TLS record's worth.
  static constexpr size_t kReadChunk = 16 * 1024;

  // Returns the next whole line and drops it from the buffer, or none while
  // its LF has not arrived. Fails when more than kMaxLineLength bytes wait
  // without an LF.
  Result<std::optional<std::string>> TakeLine();

  // Appends what one call of `read(buf, size)` puts into `buf`, asking for
  // kReadChunk bytes; `read` returns how many it put there (none is allowed)
  // or fails, which Fill returns.
  template <class Read>
  Status Fill(Read&& read) {
    char* buf = Grow();
    Result<size_t> n = read(buf, kReadChunk);
    Shrink(n ? *n : 0);
    return StatusOf(n);
  }

  // The bytes received and not yet returned.
  std::string_view Unread() const { return std::string_view(in_).substr(start_); }

 private:
  // Drops the returned bytes and makes room for kReadChunk more; returns
  // where they go.
  char* Grow();
  // Keeps `got` of the bytes Grow made room for.
  void Shrink(size_t got);

  std::string in_;  // received, not yet returned from start_ on
  size_t start_ = 0;
};

}  // namespace filecourier::smtp

#endif  // FILECOURIER_SMTP_LINE_BUFFER_H_
