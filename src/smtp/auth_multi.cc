/*
 * Hands the exchange to the first advertised mechanism found in the map; Start records its name in
 * selected_, and Next looks it up again by that name.
 */
#include "smtp/auth_multi.h"

namespace filecourier::smtp {

Result<AuthStart> multiAuth::Start(const ServerInfo& server) {
  for (const std::string& name : server.Auth) {
    auto it = mechs_.find(name);
    if (it == mechs_.end()) continue;
    if (log_ != nullptr) {
      (void)log_->Debugf("smtp.MultiAuth.Start: Authenticating using mechanism %q", name);
    }
    selected_ = name;
    return it->second->Start(server);
  }
  // Finding no match is not an error here: a default AuthStart is returned as a success, and while
  // selected_ is empty Next refuses.
  return AuthStart{};
}

Result<AuthResponse> multiAuth::Next(std::string_view challenge, bool more) {
  auto it = selected_.empty() ? mechs_.end() : mechs_.find(selected_);
  if (it == mechs_.end()) return Fail("unexpected server challenge");
  return it->second->Next(challenge, more);
}

std::unique_ptr<Auth> MultiAuth(AuthMechs mechs, log::Logger* log) {
  return std::make_unique<multiAuth>(std::move(mechs), log);
}

}  // namespace filecourier::smtp
