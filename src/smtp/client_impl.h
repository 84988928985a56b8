// The one Client: SendMail runs a whole SMTP transaction per call.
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
class DataWriter;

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

  // Connects, upgrades, authenticates, sends the envelope and the message,
  // then closes the data stream and QUITs. Returns the first failure; a
  // QUIT failure after the server accepted the message is logged only. A
  // message whose file changed while it was sent is never ended. On a
  // connection that is already closed the closing steps are skipped.
  // Calls `accepted` right after the server's 250 to the end of the data.
  Status SendMail(const Mail& mail, std::span<File> files, const SendOptions& options = {},
                  const std::function<void()>& accepted = nullptr) override;

 private:
  // Steps up to the message; leaves what it opened in `session` and `data`.
  Status transact(const Mail& mail, std::span<File> files, const SendOptions& options,
                  std::unique_ptr<Session>& session,
                  std::unique_ptr<DataWriter>& data);
  Result<std::unique_ptr<Session>> Connect();
  // Returns the TLS settings, made by genTLSClientConfig at the first use and
  // kept for every later connection.
  const TLSClientConfig& getTLSClientConfig();

  template <class... A>
  void Debugf(std::string_view format, const A&... args) {
    if (log_) log_->Debugf(format, args...);
  }
  template <class... A>
  void Errorf(std::string_view format, const A&... args) {
    if (log_) log_->Errorf(format, args...);
  }

  const Config config_;
  const std::string hostport_;
  std::shared_ptr<TLSClientConfig> tlsClientConfig_;  // none before the first use
  log::Logger* log_;                                  // none: no lines
  std::unique_ptr<Dialer> dialer_;
  Limits limits_;
};

}  // namespace filecourier::smtp

#endif  // FILECOURIER_SMTP_CLIENT_IMPL_H_
