// The mechanism chooser: the first advertised mechanism it knows, in the
// server's order.
#ifndef FILECOURIER_SMTP_AUTH_MULTI_H_
#define FILECOURIER_SMTP_AUTH_MULTI_H_

#include <map>
#include <memory>
#include <string>

#include "log/log.h"
#include "smtp/auth/auth.h"

namespace filecourier::smtp {

// Mechanisms by name; names compare exactly, case included.
using AuthMechs = std::map<std::string, std::unique_ptr<Auth>>;

class multiAuth final : public Auth {
 public:
  multiAuth(AuthMechs mechs, log::Logger* log) : mechs_(std::move(mechs)), log_(log) {}

  // Starts the first advertised mechanism found in the map and logs its
  // name. When none is found, fails with "no supported authentication
  // mechanism (OURS): the server offers THEIRS" (or "none").
  Result<AuthStart> Start(const ServerInfo& server) override;
  // Passes on to the chosen mechanism; fails with "unexpected server
  // challenge" when none was chosen.
  Result<AuthResponse> Next(std::string_view challenge, bool more) override;
  // Passes on to the chosen mechanism.
  Error Refused(Error refusal) override;

 private:
  // Returns the mechanism chosen by Start, or null.
  Auth* Chosen();

  AuthMechs mechs_;
  std::string selected_;
  log::Logger* log_;
};

// Returns a chooser over `mechs`; `log` (may be null, not owned) receives
// its debug line.
std::unique_ptr<Auth> MultiAuth(AuthMechs mechs, log::Logger* log);

}  // namespace filecourier::smtp

#endif  // FILECOURIER_SMTP_AUTH_MULTI_H_
