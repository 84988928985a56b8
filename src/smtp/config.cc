#include "smtp/config.h"

#include "text/format.h"

namespace filecourier::smtp {

std::string getHostport(const Config& config) {
  if (config.Host.empty() || config.Port == 0) return "";
  // A bare IPv6 literal ("::1") gets the brackets that keep its colons apart
  // from the port's.
  const bool bare_ipv6 =
      config.Host.find(':') != std::string::npos && !config.Host.starts_with('[');
  return text::Sprintf(bare_ipv6 ? "[%s]:%d" : "%s:%d", config.Host, config.Port);
}

}  // namespace filecourier::smtp
