/*
 * Splits one reply line into code, continuation flag and text, and words an unwanted reply as an
 * Error.
 */
#include "smtp/reply.h"

#include "text/format.h"

namespace filecourier::smtp {

Result<ReplyLine> ParseReplyLine(std::string_view line) {
  if (line.size() < 4 || (line[3] != ' ' && line[3] != '-')) {
    return Fail("short response: " + std::string(line));
  }
  int code = 0;
  for (char c : line.substr(0, 3)) {
    if (c < '0' || c > '9') return Fail("invalid response code: " + std::string(line));
    code = code * 10 + (c - '0');
  }
  // "099" passes the digit loop as 99 and is refused here.
  if (code < 100) return Fail("invalid response code: " + std::string(line));
  // The text is a view into `line`, valid only while the caller's buffer is.
  return ReplyLine{code, line[3] == '-', line.substr(4)};
}

Error ReplyError(const Reply& reply) {
  return Error(text::Sprintf("%03d %s", reply.code, reply.text));
}

}  // namespace filecourier::smtp
