/*
 * Supplies the date, boundary and Message-ID sources with which composeMessage writes a mail.
 */
#include "smtp/message.h"

#include "smtp/boundary.h"
#include "smtp/compose.h"
#include "smtp/date.h"
#include "text/format.h"

namespace filecourier::smtp {

Result<std::string> NewMessageID(std::string_view from) {
  auto id = randomHex(16);
  if (!id) return id;
  const size_t at = from.rfind('@');
  std::string_view domain = at == std::string_view::npos ? "" : from.substr(at + 1);
  return text::Sprintf("<%s@%s>", *id, domain.empty() ? "localhost" : domain);
}

Status writeMessage(Writer& stream, const Mail& mail, std::span<File> files, log::Logger* logger) {
  static const MessageSources sources{LocalDate, randomBoundary, NewMessageID};
  return composeMessage(stream, mail, files, logger, sources);
}

}  // namespace filecourier::smtp
