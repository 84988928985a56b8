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

// Why an SSL call failed with `sslError`; `savedErrno` is errno right after it.
std::string tlsFailureText(int sslError, int savedErrno) {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e != 0) {
    const char* reason = ERR_reason_error_string(e);
    return reason != nullptr ? reason : text::Sprintf("error %d", e);
  }
  if (sslError == SSL_ERROR_ZERO_RETURN) return kClosedByServer;
  if (sslError == SSL_ERROR_SYSCALL && savedErrno != 0) return sysText(savedErrno);
  return kClosedByServer;  // SYSCALL with neither: end of stream
}

// Whether an SSL call failed only for want of socket readiness.
bool wantsIO(int sslError) { return sslError == SSL_ERROR_WANT_READ || sslError == SSL_ERROR_WANT_WRITE; }

struct sslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};
using uniqueSSL = std::unique_ptr<SSL, sslFree>;

class socketConn final : public Conn {
 public:
  explicit socketConn(UniqueFd fd) : fd_(std::move(fd)) {}
  ~socketConn() override { Close(); }

  Result<std::string> ReadLine(const Deadline& deadline) override;
  Status Write(std::string_view data, Duration timeout) override;
  Status StartTLS(const TLSClientConfig& config, Duration timeout) override;
  Result<bool> Pending() override;
  bool IsTLS() const override { return ssl_ != nullptr; }
  void Close() override;

  // The handshake without the check for unread plain text, for a socket
  // encrypted from its first byte.
  Status handshake(const TLSClientConfig& config, Duration timeout);

 private:
  // After an SSL call failed with `sslError`, one that wantsIO, waits until
  // the socket can do what it wants; a failure breaks the connection.
  Status waitTLS(int sslError, const Deadline& limit, std::string_view what);
  Status usable() const;
  // Marks the connection broken with `error` and closes it.
  std::unexpected<Error> breakWith(Error error);
  // Reads at least one byte into `buf`; the end of the stream is a failure.
  Result<size_t> readSome(char* buf, size_t size, const Deadline& limit);
  Status writeSome(std::string_view& data, const Deadline& limit);
  // Sends the TLS records that the BIO holds back.
  Status flushTLS(const Deadline& limit);
  // Returns whether received bytes wait unread, in our buffer or the
  // socket's; a failure's text starts with `op`.
  Result<bool> plainTextPending(std::string_view op);

  UniqueFd fd_;
  bioSocket bio_;  // the TLS session's view of fd_; outlives ssl_
  uniqueSSL ssl_;
  std::string in_;     // received, not yet returned
  size_t inStart_ = 0;  // bytes of in_ already returned
  std::optional<Error> broken_;
};

Status socketConn::usable() const {
  if (broken_) return std::unexpected(*broken_);
  return {};
}

std::unexpected<Error> socketConn::breakWith(Error error) {
  if (!broken_) {
    broken_ = error;
    ssl_.reset();  // no close_notify after a failure
    fd_.reset();
  }
  return std::unexpected(std::move(error));
}

void socketConn::Close() {
  if (broken_) return;
  if (ssl_) {
    // One non-blocking attempt at close_notify; the peer needs no more.
    ERR_clear_error();
    SSL_shutdown(ssl_.get());
    (void)BIO_flush(SSL_get_wbio(ssl_.get()));
    ERR_clear_error();
  }
  breakWith(Error("use of closed connection"));
}

Status socketConn::waitTLS(int sslError, const Deadline& limit, std::string_view what) {
  Status s = waitReady(fd_.get(), sslError == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, limit, what);
  if (!s) return breakWith(s.error());
  return s;
}

Result<size_t> socketConn::readSome(char* buf, size_t size, const Deadline& limit) {
  for (;;) {
    if (ssl_) {
      ERR_clear_error();
      size_t n = 0;
      const int r = SSL_read_ex(ssl_.get(), buf, size, &n);
      const int savedErrno = errno;
      if (r == 1) return n;
      const int err = SSL_get_error(ssl_.get(), r);
      if (wantsIO(err)) {
        if (auto s = waitTLS(err, limit, "read"); !s) return FailureOf(s);
        continue;
      }
      return breakWith(Error("read: " + tlsFailureText(err, savedErrno)));
    }
    const ssize_t n = ::recv(fd_.get(), buf, size, 0);
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) return breakWith(Error(std::string("read: ") + kClosedByServer));
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return breakWith(Error("read: " + sysText(errno)));
    if (auto s = waitReady(fd_.get(), POLLIN, limit, "read"); !s) return breakWith(s.error());
  }
}

Result<std::string> socketConn::ReadLine(const Deadline& limit) {
  if (auto s = usable(); !s) return FailureOf(s);
  for (;;) {
    const size_t unread = in_.size() - inStart_;
    // A line of the longest length has its LF at offset kMaxLineLength.
    const size_t scan = std::min(unread, kMaxLineLength + 1);
    const char* begin = in_.data() + inStart_;
    // A reply starts with a digit, never with a TLS record header.
    if (!ssl_ && unread >= 2 && begin[0] == 0x16 && begin[1] == 0x03) {
      return breakWith(Error("read: the server speaks TLS: set ssl"));
    }
    if (const void* lf = std::memchr(begin, '\n', scan)) {
      std::string line(begin, static_cast<const char*>(lf));
      inStart_ += line.size() + 1;
      return line;
    }
    if (unread > kMaxLineLength) {
      return breakWith(Error(text::Sprintf("read: line longer than %d bytes", kMaxLineLength)));
    }
    in_.erase(0, inStart_);
    inStart_ = 0;
    const size_t used = in_.size();
    in_.resize(used + kReadChunk);
    auto n = readSome(in_.data() + used, kReadChunk, limit);
    in_.resize(used + (n ? *n : 0));
    if (!n) return FailureOf(n);
  }
}

Status socketConn::writeSome(std::string_view& data, const Deadline& limit) {
  if (ssl_) {
    ERR_clear_error();
    size_t n = 0;
    const int r = SSL_write_ex(ssl_.get(), data.data(), data.size(), &n);
    const int savedErrno = errno;
    if (r == 1) {
      data.remove_prefix(n);
      return {};
    }
    const int err = SSL_get_error(ssl_.get(), r);
    if (wantsIO(err)) return waitTLS(err, limit, "write");
    return breakWith(Error("write: " + tlsFailureText(err, savedErrno)));
  }
  const ssize_t n = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
  if (n >= 0) {
    data.remove_prefix(static_cast<size_t>(n));
    return {};
  }
  if (errno == EINTR) return {};
  if (errno != EAGAIN && errno != EWOULDBLOCK) return breakWith(Error("write: " + sysText(errno)));
  if (auto s = waitReady(fd_.get(), POLLOUT, limit, "write"); !s) return breakWith(s.error());
  return {};
}

Status socketConn::Write(std::string_view data, Duration timeout) {
  if (auto s = usable(); !s) return s;
  const Deadline limit(timeout);
  while (!data.empty()) {
    if (auto s = writeSome(data, limit); !s) return s;
  }
  return ssl_ ? flushTLS(limit) : Status();
}

Status socketConn::flushTLS(const Deadline& limit) {
  BIO* bio = SSL_get_wbio(ssl_.get());
  for (;;) {
    errno = 0;
    if (BIO_flush(bio) > 0) return {};
    const int savedErrno = errno;
    if (!BIO_should_retry(bio)) {
      return breakWith(Error("write: " + (savedErrno != 0 ? sysText(savedErrno) : kClosedByServer)));
    }
    if (auto s = waitReady(fd_.get(), POLLOUT, limit, "write"); !s) return breakWith(s.error());
  }
}

Result<bool> socketConn::plainTextPending(std::string_view op) {
  if (inStart_ < in_.size()) return true;
  char byte;
  const ssize_t n = ::recv(fd_.get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0) return true;
  if (n == 0) return breakWith(Error(text::Sprintf("%s: %s", op, kClosedByServer)));
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return false;
  return breakWith(Error(text::Sprintf("%s: %s", op, sysText(errno))));
}

Result<bool> socketConn::Pending() {
  if (auto s = usable(); !s) return FailureOf(s);
  if (!ssl_) return plainTextPending("read");
  if (inStart_ < in_.size() || SSL_pending(ssl_.get()) > 0) return true;
  // What arrived may hold no application data at all (a TLS 1.3 session
  // ticket), so decrypt it without waiting and see.
  in_.assign(kReadChunk, '\0');
  inStart_ = 0;
  ERR_clear_error();
  size_t n = 0;
  const int r = SSL_read_ex(ssl_.get(), in_.data(), in_.size(), &n);
  const int savedErrno = errno;
  in_.resize(r == 1 ? n : 0);
  if (r == 1) return n > 0;
  const int err = SSL_get_error(ssl_.get(), r);
  if (wantsIO(err)) return false;
  return breakWith(Error("read: " + tlsFailureText(err, savedErrno)));
}

Status socketConn::StartTLS(const TLSClientConfig& config, Duration timeout) {
  if (auto s = usable(); !s) return s;
  if (ssl_) return Fail("tls: the connection is already encrypted");
  auto pending = plainTextPending("tls handshake");
  if (!pending) return FailureOf(pending);
  if (*pending) {
    return breakWith(Error(
        "tls: refusing the handshake: plain-text data arrived before it (possible injection)"));
  }
  return handshake(config, timeout);
}

Status socketConn::handshake(const TLSClientConfig& config, Duration timeout) {
  if (auto s = config.status(); !s) return breakWith(s.error());
  const Deadline limit(timeout);
  ERR_clear_error();
  uniqueSSL ssl(SSL_new(config.ctx()));
  BIO* bio = ssl ? BIO_new(socketBioMethod()) : nullptr;
  if (bio == nullptr) return breakWith(Error("tls: cannot make a session: " + tlsFailureText(SSL_ERROR_SSL, 0)));
  bio_ = bioSocket{.fd = fd_.get(), .head = {}, .out = {}, .outSent = 0};
  BIO_set_data(bio, &bio_);
  BIO_set_init(bio, 1);
  SSL_set_bio(ssl.get(), bio, bio);
  // SNI carries names only, never address literals (RFC 6066 section 3).
  if (!isIPLiteral(config.serverName()) && !config.serverName().empty() &&
      SSL_set_tlsext_host_name(ssl.get(), config.serverName().c_str()) != 1) {
    return breakWith(Error("tls: cannot set the server name: " + tlsFailureText(SSL_ERROR_SSL, 0)));
  }
  for (;;) {
    ERR_clear_error();
    const int r = SSL_connect(ssl.get());
    const int savedErrno = errno;
    if (r == 1) break;
    const int err = SSL_get_error(ssl.get(), r);
    if (wantsIO(err)) {
      if (auto s = waitTLS(err, limit, "tls handshake"); !s) return s;
      continue;
    }
    if (isPlainText(bio_.head)) {
      ERR_clear_error();
      return breakWith(Error("tls handshake: the server answered in plain text, not TLS "
                             "(on a STARTTLS port, set tls instead of ssl)"));
    }
    const long verify = SSL_get_verify_result(ssl.get());
    if (!config.insecureSkipVerify() && verify != X509_V_OK) {
      ERR_clear_error();
      return breakWith(Error(text::Sprintf("tls: certificate verify failed: %s",
                                           X509_verify_cert_error_string(verify))));
    }
    return breakWith(Error("tls handshake: " + tlsFailureText(err, savedErrno)));
  }
  ssl_ = std::move(ssl);
  return {};
}

// Makes the socket non-blocking and wraps it.
std::unique_ptr<socketConn> wrap(UniqueFd socket) {
  const int flags = ::fcntl(socket.get(), F_GETFL);
  if (flags >= 0) ::fcntl(socket.get(), F_SETFL, flags | O_NONBLOCK);
  // Each Write goes out at once, so a command never waits for an ACK of the
  // previous segment (the 40 ms Nagle and delayed-ACK stall). Fails
  // harmlessly on sockets that are not TCP.
  const int on = 1;
  ::setsockopt(socket.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return std::make_unique<socketConn>(std::move(socket));
}

}  // namespace

std::unique_ptr<Conn> NewConn(UniqueFd socket) { return wrap(std::move(socket)); }

Result<std::unique_ptr<Conn>> NewTLSConn(UniqueFd socket, const TLSClientConfig& config, Duration timeout) {
  std::unique_ptr<socketConn> conn = wrap(std::move(socket));
  if (Status s = conn->handshake(config, timeout); !s) return FailureOf(s);
  return conn;
}

}  // namespace filecourier::smtp
