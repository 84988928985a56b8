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
#include "tests/child_process.h"
#include "tests/temp_folder.h"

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

class PostfixServer {
 public:
  // Configures and starts the instance, and waits until every service
  // greets; on failure returns why, with Postfix's log.
  static Result<PostfixServer> Start(const PostfixOptions& options);
  PostfixServer(PostfixServer&&) noexcept = default;
  // Stops Postfix and waits for its master process to end.
  ~PostfixServer();

  uint16_t port(PostfixService service) const { return ports_[static_cast<size_t>(service)]; }
  // Returns the messages delivered to `mailbox` in the order of their file
  // names, once there are at least `count` of them; fails when they do not
  // come within `timeout` (delivery follows the 250 asynchronously).
  Result<std::vector<std::string>> Delivered(const std::string& mailbox, size_t count,
                                             Duration timeout = std::chrono::seconds(30)) const;
  // Returns Postfix's log (maillog_file), for a failing test's message.
  std::string Log() const;

 private:
  PostfixServer(TempFolder folder, ChildProcess process, std::vector<uint16_t> ports)
      : folder_(std::move(folder)), process_(std::move(process)), ports_(std::move(ports)) {}

  TempFolder folder_;  // destroyed after the process has ended
  ChildProcess process_;
  std::vector<uint16_t> ports_;
};

}  // namespace filecourier::fixture

#endif  // FILECOURIER_TESTS_POSTFIX_SERVER_H_
