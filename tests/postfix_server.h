// A Postfix instance of our own for tests (tests/postfix_server.py): its
// configuration, queue, SASL database and Maildirs in a temporary folder,
// four submission services and a relay on free ports of 127.0.0.1, stopped
// and removed with the object. Needs root and Debian's postfix and sasl2-bin.
#ifndef FILECOURIER_TESTS_POSTFIX_SERVER_H_
#define FILECOURIER_TESTS_POSTFIX_SERVER_H_

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "tests/mail_server.h"

namespace filecourier::fixture {

// The services: four each offering a single AUTH mechanism, and a relay
// that offers no AUTH, trusts 127.0.0.0/8 and offers STARTTLS.
enum class PostfixService { kStartTLSPlain, kStartTLSLogin, kTLSPlain, kTLSLogin, kRelay };

class PostfixServer : public MailServer {
 public:
  // Configures and starts the instance, and waits until every service
  // greets; on failure returns why, with Postfix's log.
  static Result<PostfixServer> Start(const MailServerOptions& options);

  uint16_t port(PostfixService service) const {
    return MailServer::port(static_cast<size_t>(service));
  }

 private:
  explicit PostfixServer(MailServer server) : MailServer(std::move(server)) {}
};

}  // namespace filecourier::fixture

#endif  // FILECOURIER_TESTS_POSTFIX_SERVER_H_
