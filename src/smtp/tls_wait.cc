/*
 * Sorts the outcome of an SSL call into a want, which becomes a poll for the matching event, or a
 * failure, which becomes text.
 */
#include "smtp/tls_wait.h"

#include <openssl/err.h>
#include <poll.h>

#include "smtp/socket_wait.h"
#include "text/format.h"

namespace filecourier::smtp {

bool WantsIO(int ssl_error) {
  return ssl_error == SSL_ERROR_WANT_READ || ssl_error == SSL_ERROR_WANT_WRITE;
}

Status WaitForTLS(int fd, int ssl_error, const Deadline& deadline, std::string_view what) {
  return WaitReady(fd, ssl_error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline, what);
}

std::string TlsFailureText(int ssl_error, int saved_errno) {
  // Takes the oldest queued error; clearing discards the rest, so a second call for the same
  // failure would lose the reason.
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e != 0) {
    const char* reason = ERR_reason_error_string(e);
    return reason != nullptr ? reason : text::Sprintf("error %d", e);
  }
  if (ssl_error == SSL_ERROR_ZERO_RETURN) return kClosedByServer;
  if (ssl_error == SSL_ERROR_SYSCALL && saved_errno != 0) return SysText(saved_errno);
  return kClosedByServer;  // SYSCALL with neither: end of stream
}

}  // namespace filecourier::smtp
