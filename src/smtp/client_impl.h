// The one Client: SendMail runs a whole SMTP transaction per call.
#ifndef FILECOURIER_SMTP_CLIENT_IMPL_H_
#define FILECOURIER_SMTP_CLIENT_IMPL_H_

#include <memory>
#include <span>

#include "smtp/client.h"
#include "smtp/dialer.h"
#include "smtp/limits.h"

namespace filecourier::smtp {

class Session;
class dataWriter;

class client final : public Client {
 public:
  // Uses `config` (not owned), `logger` (may be null), `dialer` for every
  // connection, and `limits` for every wait.
  client(Config& config, log::Logger* logger, std::unique_ptr<Dialer> dialer,
         const Limits& limits)
      : config_(&config), log_(logger), dialer_(std::move(dialer)), limits_(limits) {}

  // Connects, upgrades, authenticates, sends the envelope and the message,
  // then closes the data stream and QUITs. Returns the first failure; a
  // QUIT failure after the server accepted the message is logged only. A
  // message whose file changed while it was sent is never ended. On a
  // connection that is already closed the closing steps are skipped.
  // Calls `accepted` right after the server's 250 to the end of the data.
  Status SendMail(const Mail& mail, std::span<File> files,
                  const std::function<void()>& accepted = nullptr) override;
  void SetConfig(Config& config) override;
  void SetLogger(log::Logger* logger) override { log_ = logger; }

 private:
  // Steps up to the message; leaves what it opened in `session` and `data`.
  Status transact(const Mail& mail, std::span<File> files, std::unique_ptr<Session>& session,
                  std::unique_ptr<dataWriter>& data);
  Result<std::unique_ptr<Session>> connect();

  template <class... A>
  void debugf(std::string_view format, const A&... args) {
    if (log_) log_->Debugf(format, args...);
  }
  template <class... A>
  void errorf(std::string_view format, const A&... args) {
    if (log_) log_->Errorf(format, args...);
  }

  Config* config_;
  log::Logger* log_;  // none: no lines
  std::unique_ptr<Dialer> dialer_;
  Limits limits_;
};

}  // namespace filecourier::smtp

#endif  // FILECOURIER_SMTP_CLIENT_IMPL_H_
