// The client side of a TLS handshake over a connected socket.
#ifndef FILECOURIER_SMTP_TLS_HANDSHAKE_H_
#define FILECOURIER_SMTP_TLS_HANDSHAKE_H_

#include <memory>

#include "base/error.h"
#include "smtp/deadline.h"
#include "smtp/tls.h"
#include "smtp/tls_stream.h"

namespace filecourier::smtp {

// Runs a handshake over the non-blocking socket `fd` (which stays the
// caller's) with `config`, its server name sent as SNI when it is a name,
// before `deadline`. Fails with `config`'s own failure, on time-out, when
// the server answers in plain text (a text that says so), when the
// certificate does not verify, or when the handshake fails otherwise.
Result<std::unique_ptr<TLSStream>> TLSHandshake(int fd, const TLSClientConfig& config,
                                                const Deadline& deadline);

}  // namespace filecourier::smtp

#endif  // FILECOURIER_SMTP_TLS_HANDSHAKE_H_
