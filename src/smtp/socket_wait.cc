/*
 * Waits in poll for a socket to become ready before a deadline, and words the time-out and system
 * failures.
 */
#include "smtp/socket_wait.h"

#include <poll.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>

#include "text/format.h"

namespace filecourier::smtp {
namespace {

// "30s", or "250ms" when not whole seconds.
std::string LimitText(Duration limit) {
  const auto ms = limit.count();
  // 30000 ms gives "30s", 1500 ms gives "1500ms".
  return ms % 1000 == 0 ? text::Sprintf("%ds", ms / 1000) : text::Sprintf("%dms", ms);
}

}  // namespace

std::string LowerFirst(std::string text) {
  // std::tolower is undefined for negative values, hence the cast to unsigned char.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

std::string SysText(int errnum) { return LowerFirst(ErrnoText(errnum)); }

Status WaitReady(int fd, short events, const Deadline& deadline, std::string_view what) {
  for (;;) {
    // Taken afresh on each pass, so a signal that interrupts poll does not restart the whole wait.
    const int left = deadline.MsLeft();
    if (left == 0) {
      return Fail(text::Sprintf("%s: timed out after %s", what, LimitText(deadline.limit())),
                  ErrorKind::kTimedOut);
    }
    pollfd pfd{.fd = fd, .events = events, .revents = 0};
    const int n = ::poll(&pfd, 1, left);
    if (n > 0) return {};
    // After EINTR or a poll that returns 0, the loop goes round and the check at its top reports
    // any time-out.
    if (n < 0 && errno != EINTR) return text::Errorf("%s: poll: %s", what, SysText(errno));
  }
}

}  // namespace filecourier::smtp
