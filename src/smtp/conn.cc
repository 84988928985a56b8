#include "smtp/conn.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdint>
#include <cstring>
#include <optional>

#include "smtp/tls.h"
#include "text/format.h"

namespace filecourier::smtp {
namespace {

// Bytes asked of the socket per read: one TLS record's worth.
constexpr size_t kReadChunk = 16 * 1024;

// The system's texts start lower-cased, like the rest of our failure texts
// ("connection refused").
std::string lowerFirst(std::string text) {
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

std::string sysText(int errnum) { return lowerFirst(ErrnoText(errnum)); }

// "30s", or "250ms" when not whole seconds.
std::string limitText(Duration limit) {
  const auto ms = limit.count();
  return ms % 1000 == 0 ? text::Sprintf("%ds", ms / 1000) : text::Sprintf("%dms", ms);
}

// Waits until `fd` is ready for `events` (or in error, which the next call
// on it reports). Fails as "<what>: timed out after <limit>".
Status waitReady(int fd, short events, const Deadline& deadline, std::string_view what) {
  for (;;) {
    const auto left = std::chrono::ceil<Duration>(deadline.at() - Clock::now()).count();
    if (left <= 0) return text::Errorf("%s: timed out after %s", what, limitText(deadline.limit()));
    pollfd pfd{.fd = fd, .events = events, .revents = 0};
    const int n = ::poll(&pfd, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
    if (n > 0) return {};
    if (n < 0 && errno != EINTR) return text::Errorf("%s: poll: %s", what, sysText(errno));
  }
}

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

// A BIO over our non-blocking socket that sends with MSG_NOSIGNAL, so a peer
// that has gone away is a failure, never a SIGPIPE. It keeps the first bytes
// the peer sent, so that a failed handshake can tell a plain-text answer.
struct bioSocket {
  static constexpr size_t kHeadSize = 5;  // a TLS record header
  int fd = -1;
  std::string head;
};

bioSocket& bioState(BIO* bio) { return *static_cast<bioSocket*>(BIO_get_data(bio)); }

int bioWrite(BIO* bio, const char* data, int size) {
  BIO_clear_retry_flags(bio);
  const ssize_t n = ::send(bioState(bio).fd, data, static_cast<size_t>(size), MSG_NOSIGNAL);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(bio);
  return static_cast<int>(n);
}

int bioRead(BIO* bio, char* buf, int size) {
  BIO_clear_retry_flags(bio);
  bioSocket& state = bioState(bio);
  const ssize_t n = ::recv(state.fd, buf, static_cast<size_t>(size), 0);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(bio);
  if (n > 0 && state.head.size() < bioSocket::kHeadSize) {
    state.head.append(buf, std::min(static_cast<size_t>(n), bioSocket::kHeadSize - state.head.size()));
  }
  return static_cast<int>(n);
}

// Every TLS record starts with a content type from 0x14 to 0x18; a printable
// first byte is an SMTP greeting or some other plain text.
bool isPlainText(std::string_view head) {
  return !head.empty() && head[0] >= 0x20 && head[0] < 0x7f;
}

long bioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

BIO_METHOD* socketBioMethod() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "filecourier socket");
    BIO_meth_set_write(m, bioWrite);
    BIO_meth_set_read(m, bioRead);
    BIO_meth_set_ctrl(m, bioCtrl);
    return m;
  }();
  return method;
}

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

  // The handshake without the check for unread plain text, for DialTLS.
  Status handshake(const TLSClientConfig& config, Duration timeout);

 private:
  Status usable() const;
  // Marks the connection broken with `error` and closes it.
  std::unexpected<Error> breakWith(Error error);
  // Reads at least one byte into `buf`; the end of the stream is a failure.
  Result<size_t> readSome(char* buf, size_t size, const Deadline& limit);
  Status writeSome(std::string_view& data, const Deadline& limit);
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
    ERR_clear_error();
  }
  breakWith(Error("use of closed connection"));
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
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        if (auto s = waitReady(fd_.get(), err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, limit, "read"); !s) {
          return breakWith(s.error());
        }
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
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      if (auto s = waitReady(fd_.get(), err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, limit, "write"); !s) {
        return breakWith(s.error());
      }
      return {};
    }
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
  return {};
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
  if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) return false;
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
  bio_ = bioSocket{.fd = fd_.get(), .head = {}};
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
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      if (auto s = waitReady(fd_.get(), err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, limit, "tls handshake"); !s) {
        return breakWith(s.error());
      }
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

// "127.0.0.1:25" or "[::1]:25" for one resolved address.
std::string addressText(const addrinfo& ai) {
  char host[NI_MAXHOST], port[NI_MAXSERV];
  if (getnameinfo(ai.ai_addr, ai.ai_addrlen, host, sizeof host, port, sizeof port,
                  NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return "?";
  }
  return ai.ai_family == AF_INET6 ? text::Sprintf("[%s]:%s", host, port) : text::Sprintf("%s:%s", host, port);
}

// One connection attempt to one resolved address.
Result<UniqueFd> connectTo(const addrinfo& ai, Duration timeout) {
  const std::string what = "dial tcp " + addressText(ai);
  UniqueFd fd(::socket(ai.ai_family, ai.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai.ai_protocol));
  if (!fd.valid()) return text::Errorf("%s: socket: %s", what, sysText(errno));
  if (::connect(fd.get(), ai.ai_addr, ai.ai_addrlen) == 0) return fd;
  if (errno != EINPROGRESS && errno != EINTR) return text::Errorf("%s: %s", what, sysText(errno));
  if (auto s = waitReady(fd.get(), POLLOUT, Deadline(timeout), what); !s) return FailureOf(s);
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  if (err != 0) return text::Errorf("%s: %s", what, sysText(err));
  return fd;
}

}  // namespace

std::unique_ptr<Conn> NewConn(UniqueFd socket) {
  const int flags = ::fcntl(socket.get(), F_GETFL);
  if (flags >= 0) ::fcntl(socket.get(), F_SETFL, flags | O_NONBLOCK);
  // Each Write goes out at once, so a command never waits for an ACK of the
  // previous segment (the 40 ms Nagle and delayed-ACK stall). Fails
  // harmlessly on sockets that are not TCP.
  const int on = 1;
  ::setsockopt(socket.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return std::make_unique<socketConn>(std::move(socket));
}

Result<HostPort> SplitHostPort(std::string_view hostport) {
  const auto fail = [&](std::string_view why) { return text::Errorf("address %s: %s", hostport, why); };
  const size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  HostPort result{.host = std::string(hostport.substr(0, colon)), .port = std::string(hostport.substr(colon + 1))};
  if (hostport.starts_with('[')) {
    const size_t close = hostport.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in address");
    if (close + 1 != colon) return fail(close + 1 == hostport.size() ? "missing port in address" : "unexpected ']' in address");
    result.host = std::string(hostport.substr(1, close - 1));
  } else if (result.host.find_first_of("[]") != std::string::npos) {
    return fail("unexpected bracket in address");
  } else if (result.host.find(':') != std::string::npos) {
    return fail("too many colons in address");
  }
  return result;
}

Result<std::unique_ptr<Conn>> Dial(const std::string& hostport, Duration timeout) {
  if (hostport.empty()) return Fail("dial tcp: missing address");
  auto hp = SplitHostPort(hostport);
  if (!hp) return text::Errorf("dial tcp: %v", hp.error());
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (const int rc = getaddrinfo(hp->host.c_str(), hp->port.c_str(), &hints, &list); rc != 0) {
    const std::string why = rc == EAI_SYSTEM ? sysText(errno) : lowerFirst(gai_strerror(rc));
    return text::Errorf("dial tcp: lookup %s: %s", hp->host, why);
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(list, freeaddrinfo);
  // Every address in the resolver's order; all failures, joined, if none answers.
  std::string failures;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    auto fd = connectTo(*ai, timeout);
    if (fd) return NewConn(std::move(*fd));
    failures += (failures.empty() ? "" : "; ") + fd.error().text();
  }
  return Fail(failures);
}

Result<std::unique_ptr<Conn>> DialTLS(const std::string& hostport, const TLSClientConfig& config,
                                      Duration connect_timeout, Duration handshake_timeout) {
  auto conn = Dial(hostport, connect_timeout);
  if (!conn) return conn;
  if (auto s = static_cast<socketConn&>(**conn).handshake(config, handshake_timeout); !s) {
    return FailureOf(s);
  }
  return conn;
}

}  // namespace filecourier::smtp
