// A real SMTP server for tests: tests/smtp_server.py (aiosmtpd) on
// 127.0.0.1 (or ::1) with an ephemeral port, ended by its pid with the object.
#ifndef FILECOURIER_TESTS_SMTP_SERVER_H_
#define FILECOURIER_TESTS_SMTP_SERVER_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "tests/certificates.h"
#include "tests/child_process.h"
#include "tests/temp_folder.h"

namespace filecourier::fixture {

struct SmtpServerOptions {
  std::string host = "127.0.0.1";  // or "::1"
  // The one account that AUTH PLAIN and LOGIN accept, also without TLS.
  std::string username = "user";
  std::string password = "secret";
  std::optional<CertFiles> starttls{};            // offer STARTTLS with this certificate
  std::optional<CertFiles> implicit_tls{};        // speak TLS from the first byte
  std::vector<std::string> exclude_mechanisms{};  // left out of the AUTH line
  // Also offer XOAUTH2 and OAUTHBEARER, with `password` as the access token.
  bool oauth = false;
  Duration ready_timeout = std::chrono::seconds(20);
};

// One message the server accepted.
struct ReceivedMessage {
  std::string mail_from;
  std::vector<std::string> mail_options;  // such as "BODY=8BITMIME"
  std::vector<std::string> rcpt_tos;
  std::string login;      // the authenticated user; empty without AUTH
  std::string mechanism;  // "PLAIN", "LOGIN", "XOAUTH2"...; empty without AUTH
  std::string tls;        // "TLSv1.3" and such; empty when not encrypted
  std::string data;       // as received: CR LF line ends, dots unstuffed
};

class SmtpServer {
 public:
  // Starts the server and waits for its ready line within the time limit.
  static Result<SmtpServer> Start(const SmtpServerOptions& options = {});
  SmtpServer(SmtpServer&&) noexcept = default;

  uint16_t port() const { return port_; }
  // "127.0.0.1:PORT", or "[::1]:PORT"
  std::string hostport() const { return hostport_; }
  // Returns the accepted messages in the order they came.
  Result<std::vector<ReceivedMessage>> Messages() const;
  // Returns the server's own log, for a failing test's message.
  std::string Log() const;

 private:
  SmtpServer(TempFolder folder, ChildProcess process, uint16_t port, std::string hostport)
      : folder_(std::move(folder)),
        process_(std::move(process)),
        port_(port),
        hostport_(std::move(hostport)) {}

  TempFolder folder_;  // destroyed after the process has ended
  ChildProcess process_;
  uint16_t port_;
  std::string hostport_;
};

}  // namespace filecourier::fixture

#endif  // FILECOURIER_TESTS_SMTP_SERVER_H_
