/*
 * Drives a client handshake to its end over a non-blocking socket. The session does its I/O
 * through a custom BIO bound to a BioSocket, and SSL_connect is repeated, with a wait between
 * tries, until it succeeds, fails or runs out of time. Success hands the session and its BioSocket
 * together to a TLSStream.
 */
#include "smtp/tls_handshake.h"

#include <openssl/err.h>
#include <openssl/x509.h>

#include <cerrno>

#include "smtp/socket_bio.h"
#include "smtp/tls_wait.h"
#include "text/format.h"

namespace filecourier::smtp {
namespace {

// Why SSL_connect failed with `ssl_error`; `saved_errno` is errno right
// after it.
Error HandshakeFailure(SSL* ssl, const TLSClientConfig& config, const BioSocket& socket,
                       int ssl_error, int saved_errno) {
  if (IsPlainText(socket.head)) {
    ERR_clear_error();
    return Error(
        "tls handshake: the server answered in plain text, not TLS "
        "(on a STARTTLS port, set tls instead of ssl)");
  }
  // Read before the error queue, which would say only that verification failed; this result gives
  // the cause, such as "hostname mismatch". With verification skipped it may be set without having
  // stopped the handshake, so it is ignored then.
  const long verify = SSL_get_verify_result(ssl);
  if (!config.insecure_skip_verify() && verify != X509_V_OK) {
    ERR_clear_error();
    return Error(
        text::Sprintf("tls: certificate verify failed: %s", X509_verify_cert_error_string(verify)));
  }
  return Error("tls handshake: " + TlsFailureText(ssl_error, saved_errno));
}

}  // namespace

Result<std::unique_ptr<TLSStream>> TLSHandshake(int fd, const TLSClientConfig& config,
                                                const Deadline& deadline) {
  if (auto s = config.status(); !s) return FailureOf(s);
  // Made first so that it outlives the session, whose BIO points to it.
  auto socket =
      std::make_unique<BioSocket>(BioSocket{.fd = fd, .head = {}, .out = {}, .outSent = 0});
  ERR_clear_error();
  UniqueSSL ssl(SSL_new(config.ctx()));
  BIO* bio = ssl ? BIO_new(SocketBioMethod()) : nullptr;
  if (bio == nullptr)
    return Fail("tls: cannot make a session: " + TlsFailureText(SSL_ERROR_SSL, 0));
  BIO_set_data(bio, socket.get());
  BIO_set_init(bio, 1);
  // The session now owns the BIO and frees it; the BioSocket behind it stays with `socket`.
  SSL_set_bio(ssl.get(), bio, bio);
  // SNI carries names only, never address literals (RFC 6066 section 3).
  if (!IsIPLiteral(config.server_name()) && !config.server_name().empty() &&
      SSL_set_tlsext_host_name(ssl.get(), config.server_name().c_str()) != 1) {
    return Fail("tls: cannot set the server name: " + TlsFailureText(SSL_ERROR_SSL, 0));
  }
  for (;;) {
    // SSL_get_error also looks at this thread's error queue, so a stale entry could turn a mere
    // want into a failure.
    ERR_clear_error();
    const int r = SSL_connect(ssl.get());
    const int saved_errno = errno;
    if (r == 1) break;
    const int err = SSL_get_error(ssl.get(), r);
    if (!WantsIO(err)) {
      return std::unexpected(HandshakeFailure(ssl.get(), config, *socket, err, saved_errno));
    }
    if (auto s = WaitForTLS(fd, err, deadline, "tls handshake"); !s) return FailureOf(s);
  }
  return std::make_unique<TLSStream>(std::move(ssl), std::move(socket));
}

}  // namespace filecourier::smtp
