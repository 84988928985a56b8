// What the connection's streams and the dialler share: waiting on a socket within a
// deadline, and the system's failure texts in our wording.
#ifndef FILECOURIER_SMTP_SOCKET_WAIT_H_
#define FILECOURIER_SMTP_SOCKET_WAIT_H_

#include <string>
#include <string_view>

#include "base/error.h"
#include "smtp/deadline.h"

namespace filecourier::smtp {

// The failure text for the end of the stream where more was expected.
inline constexpr char kClosedByServer[] = "connection closed by the server";

// Returns `text` with its first letter lower-cased: the system's texts start
// upper-cased, ours ("connection refused") do not.
std::string LowerFirst(std::string text);

// The text of the system error `errnum`, lower-cased as LowerFirst does.
std::string SysText(int errnum);

// Waits until `fd` is ready for `events` (or in error, which the next call
// on it reports). Fails as "<what>: timed out after <limit>".
Status WaitReady(int fd, short events, const Deadline& deadline, std::string_view what);

}  // namespace filecourier::smtp

#endif  // FILECOURIER_SMTP_SOCKET_WAIT_H_
