// A real mail server for tests, run by a helper script of tests/ in a
// temporary folder of its own: the helper prints "ready" and its ports once
// every port greets, delivers into Maildirs under FOLDER/mail, and stops the
// server when its standard input closes. PostfixServer and EximServer are
// made on this.
#ifndef FILECOURIER_TESTS_MAIL_SERVER_H_
#define FILECOURIER_TESTS_MAIL_SERVER_H_

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "tests/certificates.h"
#include "tests/child_process.h"
#include "tests/temp_folder.h"

namespace filecourier::fixture {

struct MailServerOptions {
  CertFiles cert;  // the server certificate of every port
  // The one account.
  std::string username = "user";
  std::string password = "secret";
  // The addresses that have a Maildir; other addresses of their domains
  // are refused at RCPT.
  std::vector<std::string> mailboxes;
  size_t message_size_limit = 10240000;  // bytes
  Duration ready_timeout = std::chrono::seconds(60);
};

class MailServer {
 public:
  // Makes a temporary folder and starts the helper tests/`script` with
  // `args`, the options and "--folder FOLDER"; waits for its line "ready"
  // and `ports` ports. On failure returns why, with what the helper printed
  // and the logs; `logs` are the server's log files, relative to the folder.
  static Result<MailServer> Start(const std::string& script, std::vector<std::string> args,
                                  const MailServerOptions& options, size_t ports,
                                  std::vector<std::string> logs);
  MailServer(MailServer&&) noexcept = default;
  // Closes the helper's input, so that it stops the server, and waits for
  // its end before the folder goes.
  ~MailServer();

  // Returns the `index`-th port the helper printed.
  uint16_t port(size_t index) const { return ports_[index]; }
  // Returns the messages delivered to `mailbox` in the order of delivery,
  // once there are at least `count` of them; fails when they do not
  // come within `timeout` (delivery follows the 250 asynchronously).
  Result<std::vector<std::string>> Delivered(const std::string& mailbox, size_t count,
                                             Duration timeout = std::chrono::seconds(30)) const;
  // Returns the server's log files, one after the other, each after a line
  // with its name.
  std::string Log() const;
  const TempFolder& folder() const { return folder_; }

 private:
  MailServer(TempFolder folder, ChildProcess process, std::vector<uint16_t> ports,
             std::vector<std::string> logs)
      : folder_(std::move(folder)),
        process_(std::move(process)),
        ports_(std::move(ports)),
        logs_(std::move(logs)) {}

  TempFolder folder_;  // destroyed after the process has ended
  ChildProcess process_;
  std::vector<uint16_t> ports_;
  std::vector<std::string> logs_;
};

}  // namespace filecourier::fixture

#endif  // FILECOURIER_TESTS_MAIL_SERVER_H_
