#include "smtp/config.h"

#include "text/format.h"

namespace filecourier::smtp {

const std::string& Config::getHostport() {
  if (hostport.empty() && !Host.empty() && Port != 0) {
    // A bare IPv6 literal ("::1") gets the brackets that keep its colons
    // apart from the port's.
    const bool bare_ipv6 = Host.find(':') != std::string::npos && !Host.starts_with('[');
    hostport = text::Sprintf(bare_ipv6 ? "[%s]:%d" : "%s:%d", Host, Port);
  }
  return hostport;
}

}  // namespace filecourier::smtp
