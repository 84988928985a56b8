// The connection's socket and TLS I/O and its line buffer.
#include "smtp/conn.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "smtp/socket_bio.h"
#include "smtp/socket_wait.h"
#include "smtp/tls.h"
#include "text/format.h"

namespace filecourier::smtp {
namespace {

// Bytes asked of the socket per read: one TLS record's worth.
constexpr size_t kReadChunk = 16 * 1024;

constexpr char kClosedByServer[] = "connection closed by the server";

// Why an SSL call failed with `ssl_error`; `saved_errno` is errno right after it.
std::string TlsFailureText(int ssl_error, int saved_errno) {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e != 0) {
    const char* reason = ERR_reason_error_string(e);
    return reason != nullptr ? reason : text::Sprintf("error %d", e);
  }
  if (ssl_error == SSL_ERROR_ZERO_RETURN) return kClosedByServer;
  if (ssl_error == SSL_ERROR_SYSCALL && saved_errno != 0) return SysText(saved_errno);
  return kClosedByServer;  // SYSCALL with neither: end of stream
}

// Whether an SSL call failed only for want of socket readiness.
bool WantsIO(int ssl_error) {
  return ssl_error == SSL_ERROR_WANT_READ || ssl_error == SSL_ERROR_WANT_WRITE;
}

struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};
using UniqueSSL = std::unique_ptr<SSL, SslFree>;

class SocketConn final : public Conn {
 public:
  explicit SocketConn(UniqueFd fd) : fd_(std::move(fd)) {}
  ~SocketConn() override { Close(); }

  Result<std::string> ReadLine(const Deadline& deadline) override;
  Status Write(std::string_view data, Duration timeout) override;
  Status StartTLS(const TLSClientConfig& config, Duration timeout) override;
  Result<bool> Pending() override;
  bool IsTLS() const override { return ssl_ != nullptr; }
  void Close() override;

  // The handshake without the check for unread plain text, for a socket
  // encrypted from its first byte.
  Status Handshake(const TLSClientConfig& config, Duration timeout);

 private:
  // After an SSL call failed with `ssl_error`, one that WantsIO, waits until
  // the socket can do what it wants; a failure breaks the connection.
  Status WaitTLS(int ssl_error, const Deadline& limit, std::string_view what);
  Status Usable() const;
  // Marks the connection broken with `error` and closes it.
  std::unexpected<Error> BreakWith(Error error);
  // Reads at least one byte into `buf`; the end of the stream is a failure.
  Result<size_t> ReadSome(char* buf, size_t size, const Deadline& limit);
  Status WriteSome(std::string_view& data, const Deadline& limit);
  // Sends the TLS records that the BIO holds back.
  Status FlushTLS(const Deadline& limit);
  // Returns whether received bytes wait unread, in our buffer or the
  // socket's; a failure's text starts with `op`.
  Result<bool> PlainTextPending(std::string_view op);

  UniqueFd fd_;
  BioSocket bio_;  // the TLS session's view of fd_; outlives ssl_
  UniqueSSL ssl_;
  std::string in_;       // received, not yet returned
  size_t in_start_ = 0;  // bytes of in_ already returned
  std::optional<Error> broken_;
};

Status SocketConn::Usable() const {
  if (broken_) return std::unexpected(*broken_);
  return {};
}

std::unexpected<Error> SocketConn::BreakWith(Error error) {
  if (!broken_) {
    broken_ = error;
    ssl_.reset();  // no close_notify after a failure
    fd_.reset();
  }
  return std::unexpected(std::move(error));
}

void SocketConn::Close() {
  if (broken_) return;
  if (ssl_) {
    // One non-blocking attempt at close_notify; the peer needs no more.
    ERR_clear_error();
    SSL_shutdown(ssl_.get());
    (void)BIO_flush(SSL_get_wbio(ssl_.get()));
    ERR_clear_error();
  }
  BreakWith(Error("use of closed connection"));
}

Status SocketConn::WaitTLS(int ssl_error, const Deadline& limit, std::string_view what) {
  Status s = WaitReady(fd_.get(), ssl_error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, limit, what);
  if (!s) return BreakWith(s.error());
  return s;
}

Result<size_t> SocketConn::ReadSome(char* buf, size_t size, const Deadline& limit) {
  for (;;) {
    if (ssl_) {
      ERR_clear_error();
      size_t n = 0;
      const int r = SSL_read_ex(ssl_.get(), buf, size, &n);
      const int saved_errno = errno;
      if (r == 1) return n;
      const int err = SSL_get_error(ssl_.get(), r);
      if (WantsIO(err)) {
        if (auto s = WaitTLS(err, limit, "read"); !s) return FailureOf(s);
        continue;
      }
      return BreakWith(Error("read: " + TlsFailureText(err, saved_errno)));
    }
    const ssize_t n = ::recv(fd_.get(), buf, size, 0);
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) return BreakWith(Error(std::string("read: ") + kClosedByServer));
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return BreakWith(Error("read: " + SysText(errno)));
    if (auto s = WaitReady(fd_.get(), POLLIN, limit, "read"); !s) return BreakWith(s.error());
  }
}

Result<std::string> SocketConn::ReadLine(const Deadline& limit) {
  if (auto s = Usable(); !s) return FailureOf(s);
  for (;;) {
    const size_t unread = in_.size() - in_start_;
    // A line of the longest length has its LF at offset kMaxLineLength.
    const size_t scan = std::min(unread, kMaxLineLength + 1);
    const char* begin = in_.data() + in_start_;
    // A reply starts with a digit, never with a TLS record header.
    if (!ssl_ && unread >= 2 && begin[0] == 0x16 && begin[1] == 0x03) {
      return BreakWith(Error("read: the server speaks TLS: set ssl"));
    }
    if (const void* lf = std::memchr(begin, '\n', scan)) {
      std::string line(begin, static_cast<const char*>(lf));
      in_start_ += line.size() + 1;
      return line;
    }
    if (unread > kMaxLineLength) {
      return BreakWith(Error(text::Sprintf("read: line longer than %d bytes", kMaxLineLength)));
    }
    in_.erase(0, in_start_);
    in_start_ = 0;
    const size_t used = in_.size();
    in_.resize(used + kReadChunk);
    auto n = ReadSome(in_.data() + used, kReadChunk, limit);
    in_.resize(used + (n ? *n : 0));
    if (!n) return FailureOf(n);
  }
}

Status SocketConn::WriteSome(std::string_view& data, const Deadline& limit) {
  if (ssl_) {
    ERR_clear_error();
    size_t n = 0;
    const int r = SSL_write_ex(ssl_.get(), data.data(), data.size(), &n);
    const int saved_errno = errno;
    if (r == 1) {
      data.remove_prefix(n);
      return {};
    }
    const int err = SSL_get_error(ssl_.get(), r);
    if (WantsIO(err)) return WaitTLS(err, limit, "write");
    return BreakWith(Error("write: " + TlsFailureText(err, saved_errno)));
  }
  const ssize_t n = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
  if (n >= 0) {
    data.remove_prefix(static_cast<size_t>(n));
    return {};
  }
  if (errno == EINTR) return {};
  if (errno != EAGAIN && errno != EWOULDBLOCK) return BreakWith(Error("write: " + SysText(errno)));
  if (auto s = WaitReady(fd_.get(), POLLOUT, limit, "write"); !s) return BreakWith(s.error());
  return {};
}

Status SocketConn::Write(std::string_view data, Duration timeout) {
  if (auto s = Usable(); !s) return s;
  const Deadline limit(timeout);
  while (!data.empty()) {
    if (auto s = WriteSome(data, limit); !s) return s;
  }
  return ssl_ ? FlushTLS(limit) : Status();
}

Status SocketConn::FlushTLS(const Deadline& limit) {
  BIO* bio = SSL_get_wbio(ssl_.get());
  for (;;) {
    errno = 0;
    if (BIO_flush(bio) > 0) return {};
    const int saved_errno = errno;
    if (!BIO_should_retry(bio)) {
      return BreakWith(
          Error("write: " + (saved_errno != 0 ? SysText(saved_errno) : kClosedByServer)));
    }
    if (auto s = WaitReady(fd_.get(), POLLOUT, limit, "write"); !s) return BreakWith(s.error());
  }
}

Result<bool> SocketConn::PlainTextPending(std::string_view op) {
  if (in_start_ < in_.size()) return true;
  char byte;
  const ssize_t n = ::recv(fd_.get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0) return true;
  if (n == 0) return BreakWith(Error(text::Sprintf("%s: %s", op, kClosedByServer)));
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return false;
  return BreakWith(Error(text::Sprintf("%s: %s", op, SysText(errno))));
}

Result<bool> SocketConn::Pending() {
  if (auto s = Usable(); !s) return FailureOf(s);
  if (!ssl_) return PlainTextPending("read");
  if (in_start_ < in_.size() || SSL_pending(ssl_.get()) > 0) return true;
  // What arrived may hold no application data at all (a TLS 1.3 session
  // ticket), so decrypt it without waiting and see.
  in_.assign(kReadChunk, '\0');
  in_start_ = 0;
  ERR_clear_error();
  size_t n = 0;
  const int r = SSL_read_ex(ssl_.get(), in_.data(), in_.size(), &n);
  const int saved_errno = errno;
  in_.resize(r == 1 ? n : 0);
  if (r == 1) return n > 0;
  const int err = SSL_get_error(ssl_.get(), r);
  if (WantsIO(err)) return false;
  return BreakWith(Error("read: " + TlsFailureText(err, saved_errno)));
}

Status SocketConn::StartTLS(const TLSClientConfig& config, Duration timeout) {
  if (auto s = Usable(); !s) return s;
  if (ssl_) return Fail("tls: the connection is already encrypted");
  auto pending = PlainTextPending("tls handshake");
  if (!pending) return FailureOf(pending);
  if (*pending) {
    return BreakWith(Error(
        "tls: refusing the handshake: plain-text data arrived before it (possible injection)"));
  }
  return Handshake(config, timeout);
}

Status SocketConn::Handshake(const TLSClientConfig& config, Duration timeout) {
  if (auto s = config.status(); !s) return BreakWith(s.error());
  const Deadline limit(timeout);
  ERR_clear_error();
  UniqueSSL ssl(SSL_new(config.ctx()));
  BIO* bio = ssl ? BIO_new(SocketBioMethod()) : nullptr;
  if (bio == nullptr)
    return BreakWith(Error("tls: cannot make a session: " + TlsFailureText(SSL_ERROR_SSL, 0)));
  bio_ = BioSocket{.fd = fd_.get(), .head = {}, .out = {}, .outSent = 0};
  BIO_set_data(bio, &bio_);
  BIO_set_init(bio, 1);
  SSL_set_bio(ssl.get(), bio, bio);
  // SNI carries names only, never address literals (RFC 6066 section 3).
  if (!IsIPLiteral(config.server_name()) && !config.server_name().empty() &&
      SSL_set_tlsext_host_name(ssl.get(), config.server_name().c_str()) != 1) {
    return BreakWith(Error("tls: cannot set the server name: " + TlsFailureText(SSL_ERROR_SSL, 0)));
  }
  for (;;) {
    ERR_clear_error();
    const int r = SSL_connect(ssl.get());
    const int saved_errno = errno;
    if (r == 1) break;
    const int err = SSL_get_error(ssl.get(), r);
    if (WantsIO(err)) {
      if (auto s = WaitTLS(err, limit, "tls handshake"); !s) return s;
      continue;
    }
    if (IsPlainText(bio_.head)) {
      ERR_clear_error();
      return BreakWith(
          Error("tls handshake: the server answered in plain text, not TLS "
                "(on a STARTTLS port, set tls instead of ssl)"));
    }
    const long verify = SSL_get_verify_result(ssl.get());
    if (!config.insecure_skip_verify() && verify != X509_V_OK) {
      ERR_clear_error();
      return BreakWith(Error(text::Sprintf("tls: certificate verify failed: %s",
                                           X509_verify_cert_error_string(verify))));
    }
    return BreakWith(Error("tls handshake: " + TlsFailureText(err, saved_errno)));
  }
  ssl_ = std::move(ssl);
  return {};
}

// Makes the socket non-blocking and wraps it.
std::unique_ptr<SocketConn> Wrap(UniqueFd socket) {
  const int flags = ::fcntl(socket.get(), F_GETFL);
  if (flags >= 0) ::fcntl(socket.get(), F_SETFL, flags | O_NONBLOCK);
  // Each Write goes out at once, so a command never waits for an ACK of the
  // previous segment (the 40 ms Nagle and delayed-ACK stall). Fails
  // harmlessly on sockets that are not TCP.
  const int on = 1;
  ::setsockopt(socket.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return std::make_unique<SocketConn>(std::move(socket));
}

}  // namespace

std::unique_ptr<Conn> NewConn(UniqueFd socket) { return Wrap(std::move(socket)); }

Result<std::unique_ptr<Conn>> NewTLSConn(UniqueFd socket, const TLSClientConfig& config,
                                         Duration timeout) {
  std::unique_ptr<SocketConn> conn = Wrap(std::move(socket));
  if (Status s = conn->Handshake(config, timeout); !s) return FailureOf(s);
  return conn;
}

}  // namespace filecourier::smtp
