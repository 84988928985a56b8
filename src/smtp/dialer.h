// Where SendMail gets its connections: real sockets by default, a scripted
// peer in tests.
#ifndef FILECOURIER_SMTP_DIALER_H_
#define FILECOURIER_SMTP_DIALER_H_

#include <memory>
#include <string>

#include "base/error.h"
#include "smtp/conn.h"

namespace filecourier::smtp {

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
