// SMTP reply lines: "250-first", "250 last".
#ifndef FILECOURIER_SMTP_REPLY_H_
#define FILECOURIER_SMTP_REPLY_H_

#include <string>
#include <string_view>

#include "base/error.h"

namespace filecourier::smtp {

// A whole reply: the first line's code and the texts of all lines joined by
// a line feed.
struct Reply {
  int code = 0;
  std::string text;
};

// One parsed reply line.
struct ReplyLine {
  int code = 0;
  bool more = false;  // a hyphen after the code: another line follows
  std::string_view text;
};

// Parses `line` (without its line end). Fails with "short response: LINE"
// when it is shorter than four bytes or its fourth byte is neither a space
// nor a hyphen, and with "invalid response code: LINE" when its first three
// bytes are not a number of at least 100.
Result<ReplyLine> ParseReplyLine(std::string_view line);

// Returns the failure for a reply whose code the command does not accept:
// "%03d %s" of the code and the text.
Error ReplyError(const Reply& reply);

}  // namespace filecourier::smtp

#endif  // FILECOURIER_SMTP_REPLY_H_
