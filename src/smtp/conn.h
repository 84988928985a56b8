// The byte stream under an SMTP session: plain TCP, or TLS from the first
// byte or after STARTTLS. Every wait has a limit and uses poll(). conn.cc
// keeps the connection's state and picks the stream under it: lines are cut
// in line_buffer.h, bytes move in plain_socket.h or tls_stream.h, TLS starts
// in tls_handshake.h; name lookup and dialling are in dialer.h.
#ifndef FILECOURIER_SMTP_CONN_H_
#define FILECOURIER_SMTP_CONN_H_

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/unique_fd.h"
#include "smtp/deadline.h"

namespace filecourier::smtp {

class TLSClientConfig;  // tls.h

// The longest line ReadLine accepts, its LF not counted.
inline constexpr size_t kMaxLineLength = 64 * 1024;

// A failure of ReadLine, Write or a handshake breaks the connection: it is
// closed, and every later call fails at once with that same failure.
class Conn {
 public:
  virtual ~Conn() = default;

  // Returns the next line without its LF (a CR before the LF is kept), read
  // before `deadline`. Fails on time-out, end of stream, a read failure, a
  // line longer than kMaxLineLength, or, on a plain connection, a line that
  // starts with a TLS record header (the server speaks TLS).
  virtual Result<std::string> ReadLine(const Deadline& deadline) = 0;
  // Writes all of `data` within `timeout`. Sent at once (no Nagle delay), so
  // callers should hand over large pieces rather than many small ones.
  virtual Status Write(std::string_view data, Duration timeout) = 0;
  // Runs a client TLS handshake over this plain connection with `config`
  // (its server name included) within `timeout`; from then on reads and
  // writes are encrypted. Fails, without a handshake, when received
  // plain-text bytes are still unread: they could be forged replies injected
  // before the encryption. A server that answers the handshake in plain text
  // fails it with a text that says so.
  virtual Status StartTLS(const TLSClientConfig& config, Duration timeout) = 0;
  // Returns whether received bytes wait unread, without waiting for more.
  // Fails, breaking the connection, at the end of the stream or on a read
  // failure.
  virtual Result<bool> Pending() = 0;
  // Returns whether the connection is encrypted.
  virtual bool IsTLS() const = 0;
  // Closes the connection; later calls fail at once.
  virtual void Close() = 0;
};

// Wraps a connected stream socket, which it makes non-blocking.
std::unique_ptr<Conn> NewConn(UniqueFd socket);

// Wraps a connected stream socket as NewConn does, then runs the TLS
// handshake with `config` (its server name included) within `timeout`.
Result<std::unique_ptr<Conn>> NewTLSConn(UniqueFd socket, const TLSClientConfig& config,
                                         Duration timeout);

}  // namespace filecourier::smtp

#endif  // FILECOURIER_SMTP_CONN_H_
