#ifndef FILECOURIER_SMTP_MESSAGE_H_
#define FILECOURIER_SMTP_MESSAGE_H_

#include <span>
#include <string>

#include "base/error.h"
#include "base/file.h"
#include "base/writer.h"
#include "log/log.h"
#include "smtp/config.h"

namespace filecourier::smtp {

// Writes the whole message text for `mail` with `files` attached into
// `stream` (the SMTP data stream). Returns no failure, or the failure that
// stopped it: "SMTP error (during transmission of attachment %q): %v", or a
// failure of the secure random source. After a failure the text written so
// far is incomplete and must never be delivered. `logger` may be null.
Status writeMessage(Writer& stream, const Mail& mail, std::span<File> files, log::Logger* logger);

}  // namespace filecourier::smtp

#endif  // FILECOURIER_SMTP_MESSAGE_H_
