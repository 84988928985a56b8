/*
 * Picks a mechanism in Start, remembers it by name in selected_, and has Next and Refused look it
 * up again through Chosen.
 */
#include "smtp/auth/multi.h"

#include "text/format.h"

namespace filecourier::smtp {

Result<AuthStart> multiAuth::Start(const ServerInfo& server) {
  for (const std::string& name : server.auth) {
    auto it = mechs_.find(name);
    if (it == mechs_.end()) continue;
    if (log_ != nullptr) {
      log_->Debugf("smtp.MultiAuth.Start: Authenticating using mechanism %q", name);
    }
    // Set before the mechanism's own Start and kept even if that fails; such a failure is returned
    // at once, without trying the next advertised name.
    selected_ = name;
    return it->second->Start(server);
  }
  // A bare AUTH would only earn a refusal that says less than this.
  std::string known, offered;
  // Our names come out in the map's sorted order, the server's in its own: with LOGIN and PLAIN
  // known and only CRAM-MD5 offered, the text has "(LOGIN PLAIN)" and "CRAM-MD5".
  for (const auto& [name, mech] : mechs_) known += (known.empty() ? "" : " ") + name;
  for (const std::string& name : server.auth) offered += (offered.empty() ? "" : " ") + name;
  return text::Errorf("no supported authentication mechanism (%s): the server offers %s", known,
                      offered.empty() ? "none" : offered);
}

Auth* multiAuth::Chosen() {
  auto it = selected_.empty() ? mechs_.end() : mechs_.find(selected_);
  return it == mechs_.end() ? nullptr : it->second.get();
}

Result<AuthResponse> multiAuth::Next(std::string_view challenge, bool more) {
  Auth* chosen = Chosen();
  if (chosen == nullptr) return Fail("unexpected server challenge");
  return chosen->Next(challenge, more);
}

Error multiAuth::Refused(Error refusal) {
  Auth* chosen = Chosen();
  return chosen == nullptr ? refusal : chosen->Refused(std::move(refusal));
}

std::unique_ptr<Auth> MultiAuth(AuthMechs mechs, log::Logger* log) {
  return std::make_unique<multiAuth>(std::move(mechs), log);
}

}  // namespace filecourier::smtp
