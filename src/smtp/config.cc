#include "smtp/config.h"

#include "text/format.h"

namespace filecourier::smtp {

const std::string& Config::getHostport() {
  if (hostport.empty() && !Host.empty() && Port != 0) hostport = text::Sprintf("%s:%d", Host, Port);
  return hostport;
}

}  // namespace filecourier::smtp
