// A Postfix instance of our own for tests (tests/postfix_server.py): its
// configuration, queue, SASL database and Maildirs in a temporary folder,
// four submission services on free ports of 127.0.0.1, stopped and removed
// with the object. Needs root and Debian's postfix and sasl2-bin.
#ifndef FILECOURIER_TESTS_POSTFIX_SERVER_H_
#define FILECOURIER_TESTS_POSTFIX_SERVER_H_

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "tests/certificates.h"
#include "tests/mail_server.h"

namespace filecourier::fixture {

struct PostfixOptions {
  CertFiles cert;  // the server certificate of every service
  // The one account, known to SASL as user@example.org.
  std::string username = "user";
  std::string password = "secret";
  // The addresses that have a Maildir; other addresses of their domains
  // are refused at RCPT.
  std::vector<std::string> mailboxes;
  size_t message_size_limit = 10240000;  // bytes; 552 at the end of data above it
  Duration ready_timeout = std::chrono::seconds(60);
};

// The services, each offering a single AUTH mechanism.
enum class PostfixService { kStartTLSPlain, kStartTLSLogin, kTLSPlain, kTLSLogin };

class PostfixServer : public MailServer {
 public:
  // Configures and starts the instance, and waits until every service
  // greets; on failure returns why, with Postfix's log.
  static Result<PostfixServer> Start(const PostfixOptions& options);

  uint16_t port(PostfixService service) const {
    return MailServer::port(static_cast<size_t>(service));
  }

 private:
  explicit PostfixServer(MailServer server) : MailServer(std::move(server)) {}
};

}  // namespace filecourier::fixture

#endif  // FILECOURIER_TESTS_POSTFIX_SERVER_H_
