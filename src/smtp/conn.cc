// The connection's state: the stream under it (the plain socket, or TLS once
// started), the bytes received and not yet returned, and the failure that
// broke it. Every failure of the stream breaks the connection here.
#include "smtp/conn.h"

#include <optional>

#include "smtp/line_buffer.h"
#include "smtp/plain_socket.h"
#include "smtp/tls_handshake.h"
#include "smtp/tls_stream.h"

namespace filecourier::smtp {
namespace {

// Whether `bytes` start with a TLS record header (a handshake record of TLS
// 1.x); a reply starts with a digit.
bool StartsWithTLSRecord(std::string_view bytes) {
  return bytes.size() >= 2 && bytes[0] == 0x16 && bytes[1] == 0x03;
}

class SocketConn final : public Conn {
 public:
  // Takes a connected stream socket, which it makes non-blocking.
  explicit SocketConn(UniqueFd fd) : fd_(std::move(fd)) { MakeConnSocket(fd_.get()); }
  ~SocketConn() override { Close(); }

  Result<std::string> ReadLine(const Deadline& deadline) override {
    if (auto s = Usable(); !s) return FailureOf(s);
    for (;;) {
      if (!tls_ && StartsWithTLSRecord(in_.Unread())) {
        return BreakWith(Error("read: the server speaks TLS: set ssl"));
      }
      auto line = in_.TakeLine();
      if (!line) return BreakWith(line.error());
      if (*line) return std::move(**line);
      auto read = [&](char* buf, size_t size) {
        return tls_ ? tls_->Read(buf, size, deadline) : RecvSome(fd_.get(), buf, size, deadline);
      };
      if (auto s = in_.Fill(read); !s) return BreakWith(s.error());
    }
  }

  Status Write(std::string_view data, Duration timeout) override {
    if (auto s = Usable(); !s) return s;
    const Deadline deadline(timeout);
    Status s = tls_ ? tls_->Write(data, deadline) : SendAll(fd_.get(), data, deadline);
    if (!s) return BreakWith(s.error());
    return s;
  }

  Status StartTLS(const TLSClientConfig& config, Duration timeout) override {
    if (auto s = Usable(); !s) return s;
    if (tls_) return Fail("tls: the connection is already encrypted");
    auto pending = PlainTextPending("tls handshake");
    if (!pending) return FailureOf(pending);
    if (*pending) {
      return BreakWith(Error(
          "tls: refusing the handshake: plain-text data arrived before it (possible injection)"));
    }
    return Handshake(config, timeout);
  }

  Result<bool> Pending() override {
    if (auto s = Usable(); !s) return FailureOf(s);
    if (!tls_) return PlainTextPending("read");
    if (!in_.Unread().empty() || tls_->Buffered()) return true;
    // What arrived may hold no application data at all (a TLS 1.3 session
    // ticket), so decrypt it without waiting and see.
    auto read = [&](char* buf, size_t size) { return tls_->ReadNow(buf, size); };
    if (auto s = in_.Fill(read); !s) return BreakWith(s.error());
    return !in_.Unread().empty();
  }

  bool IsTLS() const override { return tls_ != nullptr; }

  void Close() override {
    if (broken_) return;
    if (tls_) tls_->Shutdown();
    BreakWith(Error("use of closed connection"));
  }

  // The handshake without the check for unread plain text, for a socket
  // encrypted from its first byte.
  Status Handshake(const TLSClientConfig& config, Duration timeout) {
    auto tls = TLSHandshake(fd_.get(), config, Deadline(timeout));
    if (!tls) return BreakWith(tls.error());
    tls_ = std::move(*tls);
    return {};
  }

 private:
  Status Usable() const {
    if (broken_) return std::unexpected(*broken_);
    return {};
  }

  // Marks the connection broken with `error` and closes it.
  std::unexpected<Error> BreakWith(Error error) {
    if (!broken_) {
      broken_ = error;
      tls_.reset();  // no close_notify after a failure
      fd_.reset();
    }
    return std::unexpected(std::move(error));
  }

  // Returns whether received plain-text bytes wait unread, in our buffer or
  // the socket's; a failure's text starts with `op`.
  Result<bool> PlainTextPending(std::string_view op) {
    if (!in_.Unread().empty()) return true;
    auto pending = Peek(fd_.get(), op);
    if (!pending) return BreakWith(pending.error());
    return pending;
  }

  UniqueFd fd_;
  std::unique_ptr<TLSStream> tls_;  // over fd_, once TLS has started
  LineBuffer in_;
  std::optional<Error> broken_;
};

}  // namespace

std::unique_ptr<Conn> NewConn(UniqueFd socket) {
  return std::make_unique<SocketConn>(std::move(socket));
}

Result<std::unique_ptr<Conn>> NewTLSConn(UniqueFd socket, const TLSClientConfig& config,
                                         Duration timeout) {
  auto conn = std::make_unique<SocketConn>(std::move(socket));
  if (Status s = conn->Handshake(config, timeout); !s) return FailureOf(s);
  return conn;
}

}  // namespace filecourier::smtp
