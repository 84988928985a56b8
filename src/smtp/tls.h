// TLS client settings, shared by implicit TLS and the STARTTLS upgrade.
#ifndef FILECOURIER_SMTP_TLS_H_
#define FILECOURIER_SMTP_TLS_H_

#include <openssl/types.h>

#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "smtp/config.h"

namespace filecourier::smtp {

// One built OpenSSL client context and the server name it is for. Immutable
// once built; carries its own failure when the context could not be built.
class TLSClientConfig {
 public:
  TLSClientConfig(const TLSClientConfig&) = delete;
  TLSClientConfig& operator=(const TLSClientConfig&) = delete;
  ~TLSClientConfig();

  // Returns no failure when the context was built, or why it was not.
  Status status() const;
  // The context: TLS 1.2 at least, the groups and TLS 1.2 cipher suites in
  // our order, and, unless verification is skipped, the peer's certificate
  // checked through the default verify paths against server_name().
  SSL_CTX* ctx() const { return ctx_; }
  // Host: sent as SNI when it is a name (not an IP literal), and what the
  // certificate must be valid for.
  const std::string& server_name() const { return server_name_; }
  bool insecure_skip_verify() const { return insecure_skip_verify_; }

 private:
  friend std::shared_ptr<TLSClientConfig> genTLSClientConfig(const Config& config);
  TLSClientConfig(std::string server_name, bool insecure_skip_verify);

  std::string server_name_;
  bool insecure_skip_verify_;
  SSL_CTX* ctx_ = nullptr;
  std::optional<Error> failure_;
};

// Builds the settings from `config`'s Host and InsecureSkipVerify as they are
// now. Never null; a failure to build is in the result's status().
std::shared_ptr<TLSClientConfig> genTLSClientConfig(const Config& config);

// Returns the address that `host` names literally: IPv4 or IPv6, bare or
// in square brackets ("[::1]"), returned without them; none for a name.
std::optional<std::string> IpLiteral(const std::string& host);

// Returns whether `host` is an IP address literal, as IpLiteral reads it.
bool IsIPLiteral(const std::string& host);

}  // namespace filecourier::smtp

#endif  // FILECOURIER_SMTP_TLS_H_
