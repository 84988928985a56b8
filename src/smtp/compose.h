// The message composition with its two outside sources, the clock and the
// random source, as parameters; writeMessage passes the real ones.
#ifndef FILECOURIER_SMTP_COMPOSE_H_
#define FILECOURIER_SMTP_COMPOSE_H_

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/file.h"
#include "base/writer.h"
#include "log/log.h"
#include "smtp/config.h"

namespace filecourier::smtp {

struct MessageSources {
  std::function<std::string()> date;              // the Date line's text
  std::function<Result<std::string>()> boundary;  // a fresh multipart boundary
  // A fresh Message-ID value for a message from the given sender.
  std::function<Result<std::string>(std::string_view)> messageID;
};

// Does what writeMessage does, taking the date, boundary and Message-ID from
// `sources`.
Status composeMessage(Writer& stream, const Mail& mail, std::span<File> files,
                      log::Logger* logger, const MessageSources& sources);

}  // namespace filecourier::smtp

#endif  // FILECOURIER_SMTP_COMPOSE_H_
