#ifndef FILECOURIER_SMTP_CLIENT_H_
#define FILECOURIER_SMTP_CLIENT_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "base/error.h"
#include "base/file.h"
#include "log/log.h"
#include "mime/mail.h"
#include "smtp/config.h"
#include "smtp/limits.h"

namespace filecourier::smtp {

// One open, authenticated SMTP session, over which mail after mail goes as
// one transaction each (RFC 5321 section 3.3). After a mail failed, the
// session sends no more mail: the caller leaves the rest for another time.
class MailSession {
 public:
  // Closes the session as Close does.
  virtual ~MailSession() = default;
  // Returns the largest message the server takes, as its SIZE extension
  // lists it (RFC 1870); 0 when it lists none.
  virtual uint64_t size_limit() const = 0;
  // Sends one message built from `mail` with `files` attached (read, not
  // closed), and with `options`, starting with MAIL FROM. Returns no failure
  // exactly when the server accepted the message. Calls `accepted` (when
  // given) right after the server's 250 to the end of the data. After a
  // failure every later call fails at once, sending nothing.
  virtual Status Send(const mime::Mail& mail, std::span<File> files,
                      const mime::SendOptions& options = {},
                      const std::function<void()>& accepted = nullptr) = 0;
  // Sends QUIT where the connection is still usable, then closes it; later
  // calls do nothing. Returns the failure of the QUIT, which changes nothing
  // for the mails accepted before it.
  virtual Status Close() = 0;
};

// The mail client.
class Client {
 public:
  virtual ~Client() = default;
  // Connects, upgrades to TLS as configured and authenticates; returns the
  // session ready for its first mail, or the failure of the first step that
  // failed (after a QUIT where the connection allows one). A client that
  // has only SendMail (a test's fake) gets a session that sends each mail
  // by a SendMail call of its own, and names no size limit.
  virtual Result<std::unique_ptr<MailSession>> Open();
  // Sends one message over a session of its own (Open, Send, Close): built
  // from `mail` with `files` attached (read, not closed), and with
  // `options`. Returns no failure exactly when the server accepted the
  // message. Calls `accepted` (when given) right after the server's 250 to
  // the end of the data, before QUIT, so that a caller can record the
  // acceptance before anything else can fail or hang.
  virtual Status SendMail(const mime::Mail& mail, std::span<File> files,
                          const mime::SendOptions& options = {},
                          const std::function<void()>& accepted = nullptr) = 0;
};

// Returns a client with its own copy of `config`, writing its lines to
// `logger` (none: no lines; else it must outlive the client) and waiting by
// `limits`.
std::unique_ptr<Client> NewClient(const Config& config, log::Logger* logger,
                                  const Limits& limits = {});

}  // namespace filecourier::smtp

#endif  // FILECOURIER_SMTP_CLIENT_H_
