// Exim daemons of our own for tests (tests/exim_server.py), run from the
// private root that scripts/install-deps.sh unpacks: configuration, spool,
// logs and Maildirs in a temporary folder, four ports on 127.0.0.1, stopped
// by their PIDs and removed with the object. Exim uses GnuTLS and keeps
// Debian's stock checks (header syntax, 998-octet lines, strict command
// synchronisation), so it catches what other servers let pass. Needs root.
#ifndef FILECOURIER_TESTS_EXIM_SERVER_H_
#define FILECOURIER_TESTS_EXIM_SERVER_H_

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "tests/mail_server.h"

namespace filecourier::fixture {

// The ports: STARTTLS or implicit TLS, on the daemon that lists AUTH PLAIN
// first (and speaks TLS 1.2 only) or the one that lists LOGIN first.
enum class EximService { kStartTLSPlainFirst, kStartTLSLoginFirst, kTLSPlainFirst, kTLSLoginFirst };

class EximServer : public MailServer {
 public:
  // Configures and starts both daemons, and waits until every port greets;
  // on failure returns why, with Exim's logs.
  static Result<EximServer> Start(const MailServerOptions& options);

  uint16_t port(EximService service) const {
    return MailServer::port(static_cast<size_t>(service));
  }
  // Returns the lines of Exim's logs that complain about a client: a
  // protocol, synchronisation or syntax error, a TLS error, a lost or
  // dropped connection, a refused header or line length, and anything in
  // the panic log. Refusals of a password, a recipient or a size are not
  // complaints.
  std::string Complaints() const;

 private:
  explicit EximServer(MailServer server) : MailServer(std::move(server)) {}
};

}  // namespace filecourier::fixture

#endif  // FILECOURIER_TESTS_EXIM_SERVER_H_
