// The mechanisms that a configuration lets the chooser use.
#ifndef FILECOURIER_SMTP_AUTH_CONFIG_H_
#define FILECOURIER_SMTP_AUTH_CONFIG_H_

#include <string>
#include <string_view>

#include "smtp/auth/multi.h"
#include "smtp/config.h"

namespace filecourier::smtp {

// The names "smtp.auth" may list, as the server advertises them.
inline constexpr std::string_view kMechanismNames[] = {"PLAIN", "LOGIN", "XOAUTH2", "OAUTHBEARER"};

// Returns whether `name` is one of kMechanismNames, exactly.
bool IsMechanismName(std::string_view name);

// The name that, alone in "smtp.auth", turns authentication off: for a relay
// that trusts the client's network and offers no AUTH.
inline constexpr std::string_view kNoAuth = "NONE";

// Returns whether `config.auth` is kNoAuth alone: no AUTH command is sent.
bool WithoutAuth(const Config& config);

// Returns the mechanisms of `config.auth` (PLAIN and LOGIN when it is
// empty), each made with the account of `config` for the server `host`;
// names that are not mechanism names (kNoAuth too) are left out.
AuthMechs ConfiguredMechs(const Config& config, const std::string& host);

}  // namespace filecourier::smtp

#endif  // FILECOURIER_SMTP_AUTH_CONFIG_H_
