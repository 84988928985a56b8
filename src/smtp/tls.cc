#include "smtp/tls.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "text/format.h"

namespace filecourier::smtp {
namespace {

// Most preferred first: P-521, P-384, P-256. They are also the only key
// shares offered in TLS 1.3.
constexpr char kGroups[] = "P-521:P-384:P-256";

// The TLS 1.2 suites, in order: 0xC02C, 0xC030, 0xC02B, 0xC02F. TLS 1.3
// keeps the library's own suites.
constexpr char kCiphers12[] =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256";

std::string LastOpenSSLError() {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  const char* reason = e == 0 ? nullptr : ERR_reason_error_string(e);
  return reason != nullptr ? reason : "unknown error";
}

}  // namespace

std::optional<std::string> IpLiteral(const std::string& host) {
  const bool bracketed = host.size() > 2 && host.front() == '[' && host.back() == ']';
  std::string address = bracketed ? host.substr(1, host.size() - 2) : host;
  unsigned char addr[sizeof(in6_addr)];
  if (inet_pton(AF_INET, address.c_str(), addr) == 1 ||
      inet_pton(AF_INET6, address.c_str(), addr) == 1) {
    return address;
  }
  return std::nullopt;
}

bool IsIPLiteral(const std::string& host) { return IpLiteral(host).has_value(); }

TLSClientConfig::TLSClientConfig(std::string server_name, bool insecure_skip_verify)
    : server_name_(std::move(server_name)), insecure_skip_verify_(insecure_skip_verify) {}

TLSClientConfig::~TLSClientConfig() { SSL_CTX_free(ctx_); }

Status TLSClientConfig::status() const {
  if (failure_) return std::unexpected(*failure_);
  return {};
}

std::shared_ptr<TLSClientConfig> genTLSClientConfig(const Config& config) {
  std::shared_ptr<TLSClientConfig> settings(
      new TLSClientConfig(config.Host, config.InsecureSkipVerify));
  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) {
    settings->failure_ = Error("tls: cannot make a client context: " + LastOpenSSLError());
    return settings;
  }
  settings->ctx_ = ctx;
  auto fail = [&](const char* what) {
    settings->failure_ = Error(text::Sprintf("tls: cannot set %s: %s", what, LastOpenSSLError()));
    return settings;
  };
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) return fail("the minimum version");
  if (SSL_CTX_set1_groups_list(ctx, kGroups) != 1) return fail("the groups");
  if (SSL_CTX_set_cipher_list(ctx, kCiphers12) != 1) return fail("the cipher suites");
  // Part of the settings table; only a server side of a handshake reads it.
  SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE);
  // Writes may return after each record, so a time-out can stop a long write.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  if (config.InsecureSkipVerify) {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    return settings;
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // The system store; SSL_CERT_FILE and SSL_CERT_DIR replace it.
  if (SSL_CTX_set_default_verify_paths(ctx) != 1) return fail("the trusted certificates");
  X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
  const auto ip = IpLiteral(config.Host);
  const int matched =
      ip ? X509_VERIFY_PARAM_set1_ip_asc(param, ip->c_str())
         : X509_VERIFY_PARAM_set1_host(param, config.Host.c_str(), config.Host.size());
  if (matched != 1) return fail("the name to verify");
  return settings;
}

}  // namespace filecourier::smtp
