/*
 * Reads, writes and peeks on a connected socket. RecvSome and SendAll try the system call first
 * and wait only when it would block, so MakeConnSocket must have run before them: on a blocking
 * socket the call itself could outlast the deadline. A Deadline is fixed when made, so retries do
 * not extend it.
 */
#include "smtp/plain_socket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <string>

#include "smtp/socket_wait.h"
#include "text/format.h"

namespace filecourier::smtp {

void MakeConnSocket(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  // Each Write goes out at once, so a command never waits for an ACK of the
  // previous segment (the 40 ms Nagle and delayed-ACK stall). Fails
  // harmlessly on sockets that are not TCP.
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

Result<size_t> RecvSome(int fd, char* buf, size_t size, const Deadline& deadline) {
  for (;;) {
    const ssize_t n = ::recv(fd, buf, size, 0);
    if (n > 0) return static_cast<size_t>(n);
    // Zero means the peer closed its side, provided `size` is not 0.
    if (n == 0) return Fail(std::string("read: ") + kClosedByServer);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail("read: " + SysText(errno));
    if (auto s = WaitReady(fd, POLLIN, deadline, "read"); !s) return FailureOf(s);
  }
}

Status SendAll(int fd, std::string_view data, const Deadline& deadline) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; otherwise SIGPIPE
    // could end the process. A send may take only part of `data`, so a later failure can leave
    // some of it sent.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail("write: " + SysText(errno));
    if (auto s = WaitReady(fd, POLLOUT, deadline, "write"); !s) return s;
  }
  return {};
}

// Leaves the byte in the socket for the next read. False means nothing is waiting yet; a closed
// connection is a failure.
Result<bool> Peek(int fd, std::string_view op) {
  char byte;
  const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0) return true;
  if (n == 0) return Fail(text::Sprintf("%s: %s", op, kClosedByServer));
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return false;
  return Fail(text::Sprintf("%s: %s", op, SysText(errno)));
}

}  // namespace filecourier::smtp
