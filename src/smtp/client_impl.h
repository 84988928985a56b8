// The one Client, and the session it opens: a whole SMTP transaction per
// mail, over one connection.
#ifndef FILECOURIER_SMTP_CLIENT_IMPL_H_
#define FILECOURIER_SMTP_CLIENT_IMPL_H_

#include <memory>
#include <span>

#include "smtp/client.h"
#include "smtp/dialer.h"
#include "smtp/limits.h"
#include "smtp/tls.h"

namespace filecourier::smtp {

class Session;

// An open session: owns the connection, and QUITs it at the end.
class mail_session final : public MailSession {
 public:
  // Takes `session`, past its authentication; writes to `logger` (may be
  // null).
  mail_session(std::unique_ptr<Session> session, log::Logger* logger);
  ~mail_session() override;

  uint64_t size_limit() const override;
  // Sends the envelope and the message, then closes the data stream. A
  // message whose file changed while it was sent is never ended. On a
  // connection that is already closed the closing steps are skipped.
  Status Send(const mime::Mail& mail, std::span<File> files, const mime::SendOptions& options = {},
              const std::function<void()>& accepted = nullptr) override;
  Status Close() override;

 private:
  std::unique_ptr<Session> session_;
  log::Logger* log_;  // none: no lines
  bool failed_ = false;
};

class client final : public Client {
 public:
  // Keeps a copy of `config`; writes to `logger` (may be null), dials
  // through `dialer` and waits by `limits`.
  client(Config config, log::Logger* logger, std::unique_ptr<Dialer> dialer, const Limits& limits)
      : config_(std::move(config)),
        hostport_(getHostport(config_)),
        log_(logger),
        dialer_(std::move(dialer)),
        limits_(limits) {}

  // Connects, upgrades and authenticates.
  Result<std::unique_ptr<MailSession>> Open() override;
  // Opens a session, sends the one mail and QUITs. Returns the first
  // failure; a QUIT failure after the server accepted the message is logged
  // only.
  Status SendMail(const mime::Mail& mail, std::span<File> files,
                  const mime::SendOptions& options = {},
                  const std::function<void()>& accepted = nullptr) override;

 private:
  Result<std::unique_ptr<Session>> Connect();
  // The steps after the greeting and before the first mail: STARTTLS when
  // configured, then the authentication.
  Status Prepare(Session& session);
  // Returns the TLS settings, made by genTLSClientConfig at the first use and
  // kept for every later connection.
  const TLSClientConfig& getTLSClientConfig();

  const Config config_;
  const std::string hostport_;
  std::shared_ptr<TLSClientConfig> tlsClientConfig_;  // none before the first use
  log::Logger* log_;                                  // none: no lines
  std::unique_ptr<Dialer> dialer_;
  Limits limits_;
};

}  // namespace filecourier::smtp

#endif  // FILECOURIER_SMTP_CLIENT_IMPL_H_
