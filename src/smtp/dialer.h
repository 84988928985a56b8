// Name lookup and dialling, from "host:port" to a connection, and the
// Dialer seam through which SendMail gets its connections: real sockets by
// default, a scripted peer in tests.
#ifndef FILECOURIER_SMTP_DIALER_H_
#define FILECOURIER_SMTP_DIALER_H_

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "smtp/conn.h"

namespace filecourier::smtp {

struct HostPort {
  std::string host;  // without the square brackets of "[::1]:25"
  std::string port;
};

// Splits "host:port" or "[host]:port"; a host with colons needs brackets.
Result<HostPort> SplitHostPort(std::string_view hostport);

// Connects over TCP to "host:port" (every resolved address in turn), each
// attempt within `timeout`.
Result<std::unique_ptr<Conn>> Dial(const std::string& hostport, Duration timeout);

// Connects as Dial does, then runs the TLS handshake with `config` (its
// server name included) within `handshake_timeout`.
Result<std::unique_ptr<Conn>> DialTLS(const std::string& hostport, const TLSClientConfig& config,
                                      Duration connect_timeout, Duration handshake_timeout);

class Dialer {
 public:
  virtual ~Dialer() = default;
  // Returns a plain connection to `hostport`, each attempt within `timeout`.
  virtual Result<std::unique_ptr<Conn>> Dial(const std::string& hostport, Duration timeout) = 0;
  // Returns a connection encrypted from its first byte under `config`.
  virtual Result<std::unique_ptr<Conn>> DialTLS(const std::string& hostport,
                                                const TLSClientConfig& config,
                                                Duration connect_timeout,
                                                Duration handshake_timeout) = 0;
};

// Returns the dialer over real sockets: Dial and DialTLS of conn.h.
std::unique_ptr<Dialer> NewNetDialer();

}  // namespace filecourier::smtp

#endif  // FILECOURIER_SMTP_DIALER_H_
