#ifndef FILECOURIER_SMTP_CLIENT_H_
#define FILECOURIER_SMTP_CLIENT_H_

#include <functional>
#include <memory>
#include <span>

#include "base/error.h"
#include "base/file.h"
#include "log/log.h"
#include "smtp/config.h"
#include "smtp/limits.h"

namespace filecourier::smtp {

// The mail client: one SMTP transaction per SendMail call.
class Client {
 public:
  virtual ~Client() = default;
  // Sends one message built from `mail` with `files` attached (read, not
  // closed), and with `options`. Returns no failure exactly when the server accepted the message.
  // Calls `accepted` (when given) right after the server's 250 to the end of
  // the data, before QUIT, so that a caller can record the acceptance before
  // anything else can fail or hang.
  virtual Status SendMail(const Mail& mail, std::span<File> files,
                          const SendOptions& options = {},
                          const std::function<void()>& accepted = nullptr) = 0;
};

// Returns a client with its own copy of `config`, writing its lines to
// `logger` (none: no lines; else it must outlive the client) and waiting by
// `limits`.
std::unique_ptr<Client> NewClient(const Config& config, log::Logger* logger,
                                  const Limits& limits = {});

}  // namespace filecourier::smtp

#endif  // FILECOURIER_SMTP_CLIENT_H_
