/*
 * Holds received bytes in one string with an offset to the first unread one. TakeLine only moves
 * the offset; Grow erases the used front once per read.
 */
#include "smtp/line_buffer.h"

#include <algorithm>
#include <cstring>

#include "text/format.h"

namespace filecourier::smtp {

Result<std::optional<std::string>> LineBuffer::TakeLine() {
  const std::string_view unread = Unread();
  // A line of the longest length has its LF at offset kMaxLineLength.
  const size_t scan = std::min(unread.size(), kMaxLineLength + 1);
  if (const void* lf = std::memchr(unread.data(), '\n', scan)) {
    std::string line(unread.data(), static_cast<const char*>(lf));
    start_ += line.size() + 1;
    return line;
  }
  // Exactly kMaxLineLength bytes without an LF still wait, since the LF may come next; one more
  // byte fails.
  if (unread.size() > kMaxLineLength) {
    return Fail(text::Sprintf("read: line longer than %d bytes", kMaxLineLength));
  }
  return std::nullopt;
}

char* LineBuffer::Grow() {
  in_.erase(0, start_);
  start_ = 0;
  const size_t used = in_.size();
  in_.resize(used + kReadChunk);
  return in_.data() + used;
}

void LineBuffer::Shrink(size_t got) { in_.resize(in_.size() - kReadChunk + got); }

}  // namespace filecourier::smtp
