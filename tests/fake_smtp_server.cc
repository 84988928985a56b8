#include "tests/fake_smtp_server.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>

namespace filecourier::fixture {
namespace {

// Bounds every wait, so a client that never comes cannot hang the test.
constexpr int kWaitMs = 10'000;

bool waitReadable(int fd) {
  pollfd pfd{.fd = fd, .events = POLLIN, .revents = 0};
  return ::poll(&pfd, 1, kWaitMs) > 0;
}

}  // namespace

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
  thread_ = std::thread([this, steps = std::move(steps)]() mutable { play(std::move(steps)); });
}

const std::string& FakeSmtpServer::Finish() {
  if (thread_.joinable()) thread_.join();
  return received_;
}

bool FakeSmtpServer::readMore(int fd) {
  if (!waitReadable(fd)) return false;
  char buf[64 * 1024];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  if (n <= 0) return false;
  received_.append(buf, static_cast<size_t>(n));
  return true;
}

void FakeSmtpServer::play(std::vector<FakeStep> steps) {
  if (port_ == 0 || !waitReadable(listener_.get())) return;
  UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (!conn.valid()) return;
  const auto readUntil = [&](std::string_view marker) {
    size_t from = consumed_;
    size_t at;
    while ((at = received_.find(marker, from)) == std::string::npos) {
      // Only the new bytes and a marker's length before them need a look.
      from = std::max(consumed_, received_.size() - std::min(received_.size(), marker.size()));
      if (!readMore(conn.get())) return;
    }
    consumed_ = at + marker.size();
  };
  for (const FakeStep& step : steps) {
    switch (step.kind) {
      case FakeStep::Kind::kSend:
        if (::send(conn.get(), step.text.data(), step.text.size(), MSG_NOSIGNAL) < 0) return;
        break;
      case FakeStep::Kind::kReadLine:
        readUntil("\n");
        break;
      case FakeStep::Kind::kReadUntil:
        readUntil(step.text);
        break;
      case FakeStep::Kind::kReset: {
        linger hard{.l_onoff = 1, .l_linger = 0};
        ::setsockopt(conn.get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        return;
      }
    }
  }
  // Record the rest until the client closes.
  while (readMore(conn.get())) {
  }
}

}  // namespace filecourier::fixture
