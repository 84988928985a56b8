// Authentication mechanisms as the SMTP session drives them (RFC 4954).
#ifndef FILECOURIER_SMTP_AUTH_AUTH_H_
#define FILECOURIER_SMTP_AUTH_AUTH_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace filecourier::smtp {

// What a mechanism learns about the server before it reveals anything.
struct ServerInfo {
  std::string name;               // the name the session was opened with
  bool tls = false;               // the connection is encrypted
  std::vector<std::string> auth;  // the advertised mechanisms, server's order
};

// A response to the server: bytes, or none. An empty response is sent as an
// empty line; no response ends the exchange.
using AuthResponse = std::optional<std::string>;

struct AuthStart {
  std::string name;  // the mechanism's name for the AUTH line; may be empty
  AuthResponse initial;
};

class Auth {
 public:
  virtual ~Auth() = default;
  // Returns the mechanism name and initial response, or the mechanism's
  // refusal to run against `server`.
  virtual Result<AuthStart> Start(const ServerInfo& server) = 0;
  // Returns the response to `challenge`; `more` is true for a 334 challenge
  // and false for the 235 success reply.
  virtual Result<AuthResponse> Next(std::string_view challenge, bool more) = 0;
  // Returns `refusal`, the server's final reply refusing the exchange as a
  // failure, with whatever the mechanism learnt of the reason on the way
  // (a bearer token's error status); by default unchanged.
  virtual Error Refused(Error refusal) { return refusal; }
};

// Returns whether `name` is exactly "localhost", "127.0.0.1" or "::1"; no
// name resolution.
bool isLocalhost(std::string_view name);

// The check LOGIN and PLAIN make before revealing a credential: fails with
// "unencrypted connection" on a plain connection to a non-local name, then
// with "wrong host name" when the server is not `host`.
Status CheckConnection(const ServerInfo& server, std::string_view host);

}  // namespace filecourier::smtp

#endif  // FILECOURIER_SMTP_AUTH_AUTH_H_
