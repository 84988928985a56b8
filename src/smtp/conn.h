// The byte stream under an SMTP session: plain TCP, or TLS from the first
// byte or after STARTTLS. Every wait has a limit and uses poll().
#ifndef FILECOURIER_SMTP_CONN_H_
#define FILECOURIER_SMTP_CONN_H_

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace filecourier::smtp {

using Duration = std::chrono::milliseconds;

class TLSClientConfig;  // tls.h

class Conn {
 public:
  virtual ~Conn() = default;

  // Returns the next line without its LF (a CR before the LF is kept), read
  // within `timeout`. Fails on time-out, end of stream, a read failure, or a
  // line longer than the reply-line cap.
  virtual Result<std::string> ReadLine(Duration timeout) = 0;
  // Writes all of `data` within `timeout`.
  virtual Status Write(std::string_view data, Duration timeout) = 0;
  // Runs a client TLS handshake over this plain connection with `config`
  // for `server_name`; from then on reads and writes are encrypted. Fails,
  // without a handshake, when received plain-text bytes are still unread:
  // they could be forged replies injected before the encryption.
  virtual Status StartTLS(const TLSClientConfig& config, const std::string& server_name,
                          Duration timeout) = 0;
  // Returns whether the connection is encrypted.
  virtual bool IsTLS() const = 0;
  // Closes the connection; later calls fail at once.
  virtual void Close() = 0;
};

// Connects over TCP to "host:port" (every resolved address in turn), each
// attempt within `timeout`.
Result<std::unique_ptr<Conn>> Dial(const std::string& hostport, Duration timeout);

// Connects as Dial does, then runs the TLS handshake with `config` for
// `server_name` within `handshake_timeout`.
Result<std::unique_ptr<Conn>> DialTLS(const std::string& hostport, const TLSClientConfig& config,
                                      const std::string& server_name, Duration connect_timeout,
                                      Duration handshake_timeout);

}  // namespace filecourier::smtp

#endif  // FILECOURIER_SMTP_CONN_H_
