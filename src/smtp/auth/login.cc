/*
 * Runs LOGIN as a one-way state machine: Start moves it from 0 to 1, then two challenges draw the
 * user name and the password.
 */
#include "smtp/auth/login.h"

namespace filecourier::smtp {

Result<AuthStart> loginAuth::Start(const ServerInfo& server) {
  // The connection check comes first, and its failure leaves state_ at 0, so Start may be tried
  // again.
  if (Status ok = CheckConnection(server, host_); !ok) return FailureOf(ok);
  if (state_ != 0) return Fail("unexpected state");
  state_ = 1;
  return AuthStart{"LOGIN", std::nullopt};
}

Result<AuthResponse> loginAuth::Next(std::string_view, bool more) {
  switch (state_) {
    case 1:
      if (!more) return Fail("unexpected lack of server challenge");
      state_ = 2;
      return username_;
    case 2:
      if (!more) return Fail("unexpected lack of server challenge");
      state_ = 3;
      return password_;
    case 3: return std::nullopt;
    default: return Fail("unexpected state");
  }
}

std::unique_ptr<Auth> LoginAuth(std::string username, std::string password, std::string host) {
  return std::make_unique<loginAuth>(std::move(username), std::move(password), std::move(host));
}

}  // namespace filecourier::smtp
