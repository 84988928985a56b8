/*
 * Decides whether a credential may go to a server: TLS or an exact local name comes first, then
 * the host match.
 */
#include "smtp/auth.h"

namespace filecourier::smtp {

bool isLocalhost(std::string_view name) {
  return name == "localhost" || name == "127.0.0.1" || name == "::1";
}

Status checkConnection(const ServerInfo& server, std::string_view host) {
  if (!server.TLS && !isLocalhost(server.Name)) return Fail("unencrypted connection");
  if (server.Name != host) return Fail("wrong host name");
  return {};
}

}  // namespace filecourier::smtp
