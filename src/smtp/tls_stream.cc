/*
 * Turns non-blocking SSL calls into reads and writes bounded by a deadline. Each operation is
 * tried first, and the socket is polled only when OpenSSL asks for readiness, after which the
 * operation is tried again. Records may linger in the BIO after encryption, so Write ends with a
 * flush under the same deadline.
 */
#include "smtp/tls_stream.h"

#include <openssl/err.h>
#include <poll.h>

#include <cerrno>

#include "smtp/socket_wait.h"

namespace filecourier::smtp {

Result<size_t> TLSStream::TryRead(char* buf, size_t size, int& wants) {
  ERR_clear_error();
  size_t n = 0;
  const int r = SSL_read_ex(ssl_.get(), buf, size, &n);
  const int saved_errno = errno;
  if (r == 1) return n;
  const int err = SSL_get_error(ssl_.get(), r);
  if (!WantsIO(err)) return Fail("read: " + TlsFailureText(err, saved_errno));
  wants = err;
  return 0;
}

Result<size_t> TLSStream::Read(char* buf, size_t size, const Deadline& deadline) {
  for (;;) {
    int wants = 0;
    auto n = TryRead(buf, size, wants);
    // Zero covers both data and a real failure, as `n` carries either; only a want leads to
    // another try.
    if (wants == 0) return n;
    if (auto s = WaitForTLS(socket_->fd, wants, deadline, "read"); !s) return FailureOf(s);
  }
}

Result<size_t> TLSStream::ReadNow(char* buf, size_t size) {
  int wants = 0;
  return TryRead(buf, size, wants);
}

// The one place where application data is encrypted and leaves.
Status TLSStream::Write(std::string_view data, const Deadline& deadline) {
  while (!data.empty()) {
    ERR_clear_error();
    size_t n = 0;
    // After a want, OpenSSL expects the same bytes again, so `data` shrinks only on success.
    const int r = SSL_write_ex(ssl_.get(), data.data(), data.size(), &n);
    const int saved_errno = errno;
    if (r == 1) {
      data.remove_prefix(n);
      continue;
    }
    const int err = SSL_get_error(ssl_.get(), r);
    if (!WantsIO(err)) return Fail("write: " + TlsFailureText(err, saved_errno));
    if (auto s = WaitForTLS(socket_->fd, err, deadline, "write"); !s) return s;
  }
  return Flush(deadline);
}

Status TLSStream::Flush(const Deadline& deadline) {
  BIO* bio = SSL_get_wbio(ssl_.get());
  for (;;) {
    // Cleared so that a flush failing without setting errno is not blamed on an older error.
    errno = 0;
    if (BIO_flush(bio) > 0) return {};
    const int saved_errno = errno;
    if (!BIO_should_retry(bio)) {
      return Fail("write: " + (saved_errno != 0 ? SysText(saved_errno) : kClosedByServer));
    }
    if (auto s = WaitReady(socket_->fd, POLLOUT, deadline, "write"); !s) return s;
  }
}

void TLSStream::Shutdown() {
  // The peer needs no more than one attempt.
  ERR_clear_error();
  SSL_shutdown(ssl_.get());
  (void)BIO_flush(SSL_get_wbio(ssl_.get()));
  // Failures here are dropped, and must not stay queued for the thread's next SSL call.
  ERR_clear_error();
}

}  // namespace filecourier::smtp
