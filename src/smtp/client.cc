#include "smtp/client.h"

#include "smtp/auth_config.h"
#include "smtp/client_impl.h"
#include "smtp/compose.h"
#include "smtp/data_writer.h"
#include "smtp/session.h"
#include "smtp/tls.h"
#include "text/format.h"

namespace filecourier::smtp {
namespace {

// The server's name as mechanisms and certificates know it: an IPv6 literal
// without its square brackets, so "[::1]" and "::1" are the same host.
std::string ServerName(const std::string& host) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    return host.substr(1, host.size() - 2);
  return host;
}

}  // namespace

std::unique_ptr<Client> NewClient(const Config& config, log::Logger* logger, const Limits& limits) {
  return std::make_unique<client>(config, logger, NewNetDialer(), limits);
}

const TLSClientConfig& client::getTLSClientConfig() {
  if (!tlsClientConfig_) tlsClientConfig_ = genTLSClientConfig(config_);
  return *tlsClientConfig_;
}

Status client::SendMail(const Mail& mail, std::span<File> files, const SendOptions& options,
                        const std::function<void()>& on_accepted) {
  std::unique_ptr<Session> session;
  std::unique_ptr<DataWriter> data;
  Status result = transact(mail, files, options, session, data);
  bool accepted = false;
  // Once the connection is gone, the closing steps could only repeat its
  // failure: they are skipped, and nothing is logged for them.
  if (data && !session->closed()) {
    Debugf("smtp.SendMail: Closing data writer");
    if (Status s = data->Close(); !s) {
      Errorf("smtp.SendMail: SMTP error (during writer close): %v", s.error());
      if (result) result = s;
    } else {
      accepted = true;
      if (result && on_accepted) on_accepted();
    }
  }
  if (session && !session->closed()) {
    Debugf("smtp.SendMail: Sending quit");
    if (Status s = session->Quit(); !s) {
      Errorf("smtp.SendMail: SMTP error (during quit): %v", s.error());
      // Once the server took the message, failing here would mail it twice.
      if (result && !accepted) result = s;
    }
  }
  return result;
}

Result<std::unique_ptr<Session>> client::Connect() {
  if (config_.SSL) {
    Debugf("smtp.SendMail: Opening SSL/TLS connection to SMTP host %q", hostport_);
    auto conn =
        dialer_->DialTLS(hostport_, getTLSClientConfig(), limits_.connect, limits_.handshake);
    if (!conn) return text::Errorf("TLS dial error: %v", conn.error());
    auto session = Session::Open(std::move(*conn), ServerName(config_.Host), limits_);
    if (!session) return text::Errorf("SMTP dial error: %v", session.error());
    return session;
  }
  Debugf("smtp.SendMail: Opening unencrypted connection to SMTP host %q", hostport_);
  auto conn = dialer_->Dial(hostport_, limits_.connect);
  if (!conn) return text::Errorf("SMTP dial error: %v", conn.error());
  // The server name is the address's host part, "::1" for "[::1]:25".
  auto host = SplitHostPort(hostport_);
  auto session = Session::Open(std::move(*conn), host ? host->host : hostport_, limits_);
  if (!session) return text::Errorf("SMTP dial error: %v", session.error());
  return session;
}

Status client::transact(const Mail& mail, std::span<File> files, const SendOptions& options,
                        std::unique_ptr<Session>& session,
                        std::unique_ptr<DataWriter>& data) {
  auto opened = Connect();
  if (!opened) return FailureOf(opened);
  session = std::move(*opened);

  if (config_.TLS && !config_.SSL) {
    Debugf("smtp.SendMail: Upgrading connection to SMTP host using STARTTLS");
    if (Status s = session->StartTLS(getTLSClientConfig()); !s) {
      return text::Errorf("SMTP error (during STARTTLS): %v", s.error());
    }
  }

  Debugf("smtp.SendMail: Starting authentication");
  auto chooser = MultiAuth(ConfiguredMechs(config_, ServerName(config_.Host)), log_);
  if (Status s = session->Authenticate(*chooser); !s) {
    return text::Errorf("SMTP error (during auth): %v", s.error());
  }

  Debugf("smtp.SendMail: Sending mail from %q", mail.From);
  // Declared with SIZE, so that a server refuses an oversize message before
  // it is uploaded, or it is never sent at all.
  if (Status s = session->Mail(mail.From, MessageSize(mail, files, options)); !s) {
    return text::Errorf("SMTP error (during mail from): %v", s.error());
  }
  for (const auto* list : {&mail.To, &mail.Copy, &mail.BlindCopy}) {
    for (const std::string& address : *list) {
      Debugf("smtp.SendMail: Sending rcpt to %q", address);
      if (Status s = session->Rcpt(address); !s) {
        return text::Errorf("SMTP error (during rcpt to): %v", s.error());
      }
    }
  }

  Debugf("smtp.SendMail: Sending data");
  auto opened_data = session->Data();
  if (!opened_data) return text::Errorf("SMTP error (during data): %v", opened_data.error());
  data = std::move(*opened_data);

  Status written = writeMessage(*data, mail, files, log_, options);
  // A file that changed after its part was written went out as a copy that
  // is no longer the file: a last look at all of them before the end.
  for (size_t i = 0; written && i < files.size(); ++i) {
    if (Status s = UnchangedWhileSent(files[i]); !s) {
      written = text::Errorf("SMTP error (during transmission of attachment %q): %v",
                             AttachmentName(files[i].name()), s.error());
    }
  }
  if (!written) {
    // Ending the data now would deliver a cut message; a connection closed
    // before the end of data makes the server drop the transaction instead.
    if (session->Abandon(Error("connection closed without ending the data"))) {
      Errorf(
          "smtp.SendMail: Message could not be written whole; closed the connection "
          "without ending the data, so that the server discards it");
    }
  }
  return written;
}

}  // namespace filecourier::smtp
