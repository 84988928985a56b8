// The LOGIN mechanism: the user name and the password, each in answer to
// one server challenge.
#ifndef FILECOURIER_SMTP_AUTH_LOGIN_H_
#define FILECOURIER_SMTP_AUTH_LOGIN_H_

#include <cstdint>
#include <memory>
#include <string>

#include "smtp/auth/auth.h"

namespace filecourier::smtp {

// 0 not started, 1 user name due, 2 password due, 3 done; only moves forward.
using loginState = uint8_t;

class loginAuth final : public Auth {
 public:
  loginAuth(std::string username, std::string password, std::string host)
      : username_(std::move(username)), password_(std::move(password)), host_(std::move(host)) {}

  // Fails as CheckConnection does, or with "unexpected state" once started.
  Result<AuthStart> Start(const ServerInfo& server) override;
  // Answers the first challenge with the user name and the second with the
  // password, ignoring the challenges' content; then returns no response.
  Result<AuthResponse> Next(std::string_view challenge, bool more) override;

 private:
  std::string username_;
  std::string password_;
  std::string host_;
  loginState state_ = 0;
};

// Returns a new LOGIN mechanism in state 0.
std::unique_ptr<Auth> LoginAuth(std::string username, std::string password, std::string host);

}  // namespace filecourier::smtp

#endif  // FILECOURIER_SMTP_AUTH_LOGIN_H_
