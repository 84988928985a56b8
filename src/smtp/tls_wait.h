// What the TLS handshake and the TLS stream share: the session's owner,
// waiting for what an SSL call wants, and the text of its failure.
#ifndef FILECOURIER_SMTP_TLS_WAIT_H_
#define FILECOURIER_SMTP_TLS_WAIT_H_

#include <openssl/ssl.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "smtp/deadline.h"

namespace filecourier::smtp {

struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};
using UniqueSSL = std::unique_ptr<SSL, SslFree>;

// Returns whether an SSL call failed only for want of socket readiness.
bool WantsIO(int ssl_error);

// After an SSL call on `fd` failed with `ssl_error`, one that WantsIO, waits
// until the socket can do what it wants. Fails as WaitReady does.
Status WaitForTLS(int fd, int ssl_error, const Deadline& deadline, std::string_view what);

// Returns why an SSL call failed with `ssl_error`: the reason from OpenSSL's
// error queue (which it clears), or else the text of `saved_errno` (errno
// right after the call), or else the end of the stream.
std::string TlsFailureText(int ssl_error, int saved_errno);

}  // namespace filecourier::smtp

#endif  // FILECOURIER_SMTP_TLS_WAIT_H_
