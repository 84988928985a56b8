#include "smtp/client.h"

#include "mime/compose.h"
#include "smtp/auth/config.h"
#include "smtp/client_impl.h"
#include "smtp/data_writer.h"
#include "smtp/session.h"
#include "smtp/tls.h"
#include "text/format.h"

namespace filecourier::smtp {
namespace {

constexpr char kAfterFailure[] = "smtp: no more mail on a session after a failed one";

// The server's name as mechanisms and certificates know it: an IPv6 literal
// without its square brackets, so "[::1]" and "::1" are the same host.
std::string ServerName(const std::string& host) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    return host.substr(1, host.size() - 2);
  return host;
}

template <class... A>
void Debugf(log::Logger* log, std::string_view format, const A&... args) {
  if (log) log->Debugf(format, args...);
}
template <class... A>
void Errorf(log::Logger* log, std::string_view format, const A&... args) {
  if (log) log->Errorf(format, args...);
}

// One transaction on `session`, up to the message; leaves the data stream,
// once opened, in `data`.
Status transact(Session& session, const mime::Mail& mail, std::span<File> files,
                const mime::SendOptions& options, std::unique_ptr<DataWriter>& data,
                log::Logger* logger) {
  Debugf(logger, "smtp.SendMail: Sending mail from %q", mail.From);
  // Declared with SIZE, so that a server refuses an oversize message before
  // it is uploaded, or it is never sent at all.
  if (Status s = session.Mail(mail.From, mime::MessageSize(mail, files, options)); !s) {
    return text::Errorf("SMTP error (during mail from): %v", s.error());
  }
  for (const auto* list : {&mail.To, &mail.Copy, &mail.BlindCopy}) {
    for (const std::string& address : *list) {
      Debugf(logger, "smtp.SendMail: Sending rcpt to %q", address);
      if (Status s = session.Rcpt(address); !s) {
        return text::Errorf("SMTP error (during rcpt to): %v", s.error());
      }
    }
  }

  Debugf(logger, "smtp.SendMail: Sending data");
  auto opened_data = session.Data();
  if (!opened_data) return text::Errorf("SMTP error (during data): %v", opened_data.error());
  data = std::move(*opened_data);
  data->SetProgress(options.progress);

  Status written = mime::writeMessage(
      *data, mail, files, [logger](std::string_view line) { Errorf(logger, "%s", line); }, options);
  // A file that changed while or after its part was written went out as a
  // copy that is no longer the file: one look at each, once all of them are
  // written, before the end.
  for (size_t i = 0; written && i < files.size(); ++i) {
    if (Status s = mime::UnchangedWhileSent(files[i]); !s) {
      written = text::Errorf("SMTP error (during transmission of attachment %q): %v",
                             mime::AttachmentName(files[i].name()), s.error());
    }
  }
  if (!written) {
    // Ending the data now would deliver a cut message; a connection closed
    // before the end of data makes the server drop the transaction instead.
    if (session.Abandon(Error("connection closed without ending the data"))) {
      Errorf(logger,
             "smtp.SendMail: Message could not be written whole; closed the connection "
             "without ending the data, so that the server discards it");
    }
  }
  return written;
}

// The session of a client that has only SendMail: each mail goes by a call
// of its own.
class one_by_one final : public MailSession {
 public:
  explicit one_by_one(Client& client) : client_(client) {}
  uint64_t size_limit() const override { return 0; }
  Status Send(const mime::Mail& mail, std::span<File> files, const mime::SendOptions& options,
              const std::function<void()>& accepted) override {
    if (failed_) return Fail(kAfterFailure);
    Status s = client_.SendMail(mail, files, options, accepted);
    failed_ = !s;
    return s;
  }
  Status Close() override { return {}; }

 private:
  Client& client_;
  bool failed_ = false;
};

}  // namespace

Result<std::unique_ptr<MailSession>> Client::Open() { return std::make_unique<one_by_one>(*this); }

std::unique_ptr<Client> NewClient(const Config& config, log::Logger* logger, const Limits& limits) {
  return std::make_unique<client>(config, logger, NewNetDialer(), limits);
}

const TLSClientConfig& client::getTLSClientConfig() {
  if (!tlsClientConfig_) tlsClientConfig_ = genTLSClientConfig(config_);
  return *tlsClientConfig_;
}

Status client::SendMail(const mime::Mail& mail, std::span<File> files,
                        const mime::SendOptions& options,
                        const std::function<void()>& on_accepted) {
  auto session = Open();
  if (!session) return FailureOf(session);
  Status result = (*session)->Send(mail, files, options, on_accepted);
  // Its failure is logged: once the server took the message, failing here
  // would mail it twice, and before that the send failed already.
  (void)(*session)->Close();
  return result;
}

Result<std::unique_ptr<MailSession>> client::Open() {
  auto connected = Connect();
  if (!connected) return FailureOf(connected);
  Status prepared = Prepare(**connected);
  auto session = std::make_unique<mail_session>(std::move(*connected), log_);
  if (!prepared) {
    (void)session->Close();
    return FailureOf(prepared);
  }
  return std::unique_ptr<MailSession>(std::move(session));
}

Result<std::unique_ptr<Session>> client::Connect() {
  if (config_.SSL) {
    Debugf(log_, "smtp.SendMail: Opening SSL/TLS connection to SMTP host %q", hostport_);
    auto conn =
        dialer_->DialTLS(hostport_, getTLSClientConfig(), limits_.connect, limits_.handshake);
    if (!conn) return text::Errorf("TLS dial error: %v", conn.error());
    auto session = Session::Open(std::move(*conn), ServerName(config_.Host), limits_);
    if (!session) return text::Errorf("SMTP dial error: %v", session.error());
    return session;
  }
  Debugf(log_, "smtp.SendMail: Opening unencrypted connection to SMTP host %q", hostport_);
  auto conn = dialer_->Dial(hostport_, limits_.connect);
  if (!conn) return text::Errorf("SMTP dial error: %v", conn.error());
  // The server name is the address's host part, "::1" for "[::1]:25".
  auto host = SplitHostPort(hostport_);
  auto session = Session::Open(std::move(*conn), host ? host->host : hostport_, limits_);
  if (!session) return text::Errorf("SMTP dial error: %v", session.error());
  return session;
}

Status client::Prepare(Session& session) {
  if (config_.TLS && !config_.SSL) {
    Debugf(log_, "smtp.SendMail: Upgrading connection to SMTP host using STARTTLS");
    if (Status s = session.StartTLS(getTLSClientConfig()); !s) {
      return text::Errorf("SMTP error (during STARTTLS): %v", s.error());
    }
  }

  if (WithoutAuth(config_)) {
    Debugf(log_, "smtp.SendMail: Skipping authentication (auth is NONE)");
    // Run now, so that the server's SIZE is known before the first mail.
    if (Status s = session.Hello(); !s)
      return text::Errorf("SMTP error (during hello): %v", s.error());
    return {};
  }
  Debugf(log_, "smtp.SendMail: Starting authentication");
  auto chooser = MultiAuth(ConfiguredMechs(config_, ServerName(config_.Host)), log_);
  if (Status s = session.Authenticate(*chooser); !s) {
    return text::Errorf("SMTP error (during auth): %v", s.error());
  }
  return {};
}

mail_session::mail_session(std::unique_ptr<Session> session, log::Logger* logger)
    : session_(std::move(session)), log_(logger) {}

mail_session::~mail_session() { (void)Close(); }

uint64_t mail_session::size_limit() const { return session_->SizeLimit(); }

Status mail_session::Send(const mime::Mail& mail, std::span<File> files,
                          const mime::SendOptions& options,
                          const std::function<void()>& on_accepted) {
  if (failed_) return Fail(kAfterFailure);
  std::unique_ptr<DataWriter> data;
  Status result = transact(*session_, mail, files, options, data, log_);
  // Once the connection is gone after a failure, the closing step could only
  // repeat it: it is skipped, and nothing is logged for it.
  if (data && (result || !session_->closed())) {
    Debugf(log_, "smtp.SendMail: Closing data writer");
    if (Status s = data->Close(); !s) {
      Errorf(log_, "smtp.SendMail: SMTP error (during writer close): %v", s.error());
      if (result) result = s;
    } else if (result && on_accepted) {
      on_accepted();
    }
  }
  failed_ = !result;
  return result;
}

Status mail_session::Close() {
  if (session_->closed()) return {};
  Debugf(log_, "smtp.SendMail: Sending quit");
  Status s = session_->Quit();
  if (!s) Errorf(log_, "smtp.SendMail: SMTP error (during quit): %v", s.error());
  // A QUIT refused before it was sent (the hello exchange failed) leaves
  // the connection open: closed here, so that a later call does nothing.
  (void)session_->Abandon(Error("connection already closed"));
  return s;
}

}  // namespace filecourier::smtp
