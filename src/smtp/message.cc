#include "smtp/message.h"

#include "smtp/boundary.h"
#include "smtp/compose.h"
#include "smtp/date.h"

namespace filecourier::smtp {

Status writeMessage(Writer& stream, const Mail& mail, std::span<File> files, log::Logger* logger) {
  static const MessageSources sources{LocalDate, randomBoundary};
  return composeMessage(stream, mail, files, logger, sources);
}

}  // namespace filecourier::smtp
