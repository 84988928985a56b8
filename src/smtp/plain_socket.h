// Reads and writes on a plain non-blocking socket, each within a deadline.
// Failure texts start with "read: " or "write: ".
#ifndef FILECOURIER_SMTP_PLAIN_SOCKET_H_
#define FILECOURIER_SMTP_PLAIN_SOCKET_H_

#include <cstddef>
#include <string_view>

#include "base/error.h"
#include "smtp/deadline.h"

namespace filecourier::smtp {

// Makes `fd` non-blocking, and sends each write at once (no Nagle delay).
void MakeConnSocket(int fd);

// Reads at most `size` bytes into `buf`, at least one, waiting before
// `deadline`. Fails on time-out, the end of the stream or a read failure.
Result<size_t> RecvSome(int fd, char* buf, size_t size, const Deadline& deadline);

// Writes all of `data` before `deadline`. Fails on time-out or a write
// failure; a peer that has gone away is a failure, never a SIGPIPE.
Status SendAll(int fd, std::string_view data, const Deadline& deadline);

// Returns whether received bytes wait in the socket, without waiting. Fails
// at the end of the stream or on a read failure, with a text that starts
// with `op`.
Result<bool> Peek(int fd, std::string_view op);

}  // namespace filecourier::smtp

#endif  // FILECOURIER_SMTP_PLAIN_SOCKET_H_
