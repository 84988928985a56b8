/*
 * Turns the configured mechanism names into ready mechanisms for the chooser, all sharing one
 * account; the password doubles as the access token for XOAUTH2 and OAUTHBEARER.
 */
#include "smtp/auth/config.h"

#include <algorithm>

#include "smtp/auth/login.h"
#include "smtp/auth/oauth.h"
#include "smtp/auth/plain.h"

namespace filecourier::smtp {

bool IsMechanismName(std::string_view name) {
  return std::ranges::find(kMechanismNames, name) != std::end(kMechanismNames);
}

bool WithoutAuth(const Config& config) {
  return config.auth.size() == 1 && config.auth.front() == kNoAuth;
}

AuthMechs ConfiguredMechs(const Config& config, const std::string& host) {
  static const std::vector<std::string> kDefault = {"PLAIN", "LOGIN"};
  const auto& names = config.auth.empty() ? kDefault : config.auth;
  const std::string& user = config.Username;
  const std::string& password = config.Password;
  // The map drops the configured order and keeps one entry per name, so listing LOGIN before PLAIN
  // sets no preference: the chooser follows the server's order.
  AuthMechs mechs;
  for (const std::string& name : names) {
    if (name == "PLAIN") {
      mechs[name] = PlainAuth("", user, password, host);
    } else if (name == "LOGIN") {
      mechs[name] = LoginAuth(user, password, host);
    } else if (name == "XOAUTH2") {
      mechs[name] = XOAuth2Auth(user, password, host);
    } else if (name == "OAUTHBEARER") {
      mechs[name] = OAuthBearerAuth(user, password, host, config.Port);
    }
  }
  return mechs;
}

}  // namespace filecourier::smtp
