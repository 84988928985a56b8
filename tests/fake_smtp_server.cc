#include "tests/fake_smtp_server.h"

#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <memory>

namespace filecourier::fixture {
namespace {

// Bounds every wait, so a client that never comes cannot hang the test.
constexpr int kWaitMs = 10'000;

bool WaitReadable(int fd) {
  pollfd pfd{.fd = fd, .events = POLLIN, .revents = 0};
  return ::poll(&pfd, 1, kWaitMs) > 0;
}

struct SslFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};

}  // namespace

// The accepted connection, plain or, after StartTLS, encrypted. The socket
// stays blocking with bounded send and receive waits, so OpenSSL's own
// blocking calls cannot hang the test either.
class FakeSmtpServer::Peer {
 public:
  explicit Peer(UniqueFd fd) : fd_(std::move(fd)) {
    timeval bound{.tv_sec = kWaitMs / 1000, .tv_usec = 0};
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
  }
  bool valid() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }

  bool SendBytes(const std::string& bytes) {
    if (ssl_) return SSL_write(ssl_.get(), bytes.data(), static_cast<int>(bytes.size())) > 0;
    return ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  // Appends what the client sent next to `out`; false at the end of the
  // stream, on a failure, or when nothing came within the bounded wait.
  bool Receive(std::string& out) {
    if (!(ssl_ && SSL_pending(ssl_.get()) > 0) && !WaitReadable(fd_.get())) return false;
    char buf[64 * 1024];
    const ssize_t n =
        ssl_ ? SSL_read(ssl_.get(), buf, sizeof buf) : ::recv(fd_.get(), buf, sizeof buf, 0);
    if (n <= 0) return false;
    out.append(buf, static_cast<size_t>(n));
    return true;
  }
  bool AcceptTls(const CertFiles& cert) {
    ctx_.reset(SSL_CTX_new(TLS_server_method()));
    if (!ctx_ || SSL_CTX_use_certificate_chain_file(ctx_.get(), cert.cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_.get(), cert.key.c_str(), SSL_FILETYPE_PEM) != 1) {
      return false;
    }
    ssl_.reset(SSL_new(ctx_.get()));
    return ssl_ && SSL_set_fd(ssl_.get(), fd_.get()) == 1 && SSL_accept(ssl_.get()) == 1;
  }
  void Abort() {
    linger hard{.l_onoff = 1, .l_linger = 0};
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    fd_.reset();
  }
  void Close() {
    if (ssl_) SSL_shutdown(ssl_.get());
    ::shutdown(fd_.get(), SHUT_WR);
  }

 private:
  UniqueFd fd_;
  std::unique_ptr<SSL_CTX, SslFree> ctx_;
  std::unique_ptr<SSL, SslFree> ssl_;
};

FakeSmtpServer::FakeSmtpServer(std::vector<FakeStep> steps)
    : listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
      ::listen(listener_.get(), 1) == 0 &&
      ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port_ = ntohs(addr.sin_port);
  }
  thread_ = std::thread([this, steps = std::move(steps)] { Play(steps); });
}

const std::string& FakeSmtpServer::Finish() {
  {
    std::lock_guard lock(mutex_);
    finish_ = true;
  }
  finishing_.notify_all();
  if (thread_.joinable()) thread_.join();
  return received_;
}

void FakeSmtpServer::WaitForFinish() {
  std::unique_lock lock(mutex_);
  finishing_.wait_for(lock, std::chrono::milliseconds(kWaitMs), [this] { return finish_; });
}

void FakeSmtpServer::Play(const std::vector<FakeStep>& steps) {
  // OpenSSL writes with write(), which raises SIGPIPE on a connection the
  // client closed; blocked in this thread, the write fails instead of
  // ending the test process.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  if (port_ == 0 || !WaitReadable(listener_.get())) return;
  Peer conn(UniqueFd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC)));
  if (!conn.valid()) return;
  const auto read_until = [&](std::string_view marker) {
    size_t from = consumed_;
    size_t at;
    while ((at = received_.find(marker, from)) == std::string::npos) {
      // Only the new bytes and a marker's length before them need a look.
      from = std::max(consumed_, received_.size() - std::min(received_.size(), marker.size()));
      if (!conn.Receive(received_)) return;
    }
    consumed_ = at + marker.size();
  };
  for (const FakeStep& step : steps) {
    switch (step.kind) {
      case FakeStep::Kind::kSend:
        if (!conn.SendBytes(step.text)) return;
        break;
      case FakeStep::Kind::kReadLine: read_until("\n"); break;
      case FakeStep::Kind::kReadUntil: read_until(step.text); break;
      case FakeStep::Kind::kReset: conn.Abort(); return;
      case FakeStep::Kind::kClose: conn.Close(); break;
      case FakeStep::Kind::kStall: WaitForFinish(); return;
      case FakeStep::Kind::kStartTLS:
        if (!conn.AcceptTls(step.cert)) return;
        break;
      case FakeStep::Kind::kCall: step.action(); break;
    }
  }
  // Record the rest until the client closes.
  while (conn.Receive(received_)) {
  }
}

}  // namespace filecourier::fixture
