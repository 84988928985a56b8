// The OAuth 2.0 bearer-token mechanisms: XOAUTH2, and OAUTHBEARER (RFC 7628).
// With either, the password is the access token.
#ifndef FILECOURIER_SMTP_AUTH_OAUTH_H_
#define FILECOURIER_SMTP_AUTH_OAUTH_H_

#include <cstdint>
#include <memory>
#include <string>

#include "smtp/auth/auth.h"

namespace filecourier::smtp {

// Returns an XOAUTH2 mechanism: the initial response
// "user=USER^Aauth=Bearer TOKEN^A^A", sent only when CheckConnection passes
// for `host`. A token the server refuses earns a 334 challenge holding its
// JSON error; the mechanism answers it with an empty line, and the server's
// final refusal then carries the error's status (Refused).
std::unique_ptr<Auth> XOAuth2Auth(std::string username, std::string token, std::string host);

// Returns an OAUTHBEARER mechanism: the initial response
// "n,a=USER,^Ahost=HOST^Aport=PORT^Aauth=Bearer TOKEN^A^A" (RFC 7628,
// section 3.1; "," and "=" in USER escaped as RFC 5801 says), sent only when
// CheckConnection passes for `host`. Its error challenge is answered with a
// lone ^A (section 3.2.3), and the refusal carries the error's status.
std::unique_ptr<Auth> OAuthBearerAuth(std::string username, std::string token, std::string host,
                                      uint16_t port);

}  // namespace filecourier::smtp

#endif  // FILECOURIER_SMTP_AUTH_OAUTH_H_
