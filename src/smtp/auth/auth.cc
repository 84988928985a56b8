/*
 * Gates LOGIN, PLAIN and the bearer mechanisms, whose Start calls CheckConnection first; names
 * compare byte for byte, so "LOCALHOST" is not local.
 */
#include "smtp/auth/auth.h"

namespace filecourier::smtp {

bool isLocalhost(std::string_view name) {
  return name == "localhost" || name == "127.0.0.1" || name == "::1";
}

Status CheckConnection(const ServerInfo& server, std::string_view host) {
  if (!server.tls && !isLocalhost(server.name)) return Fail("unencrypted connection");
  if (server.name != host) return Fail("wrong host name");
  return {};
}

}  // namespace filecourier::smtp
