// A scripted SMTP peer on a real socket: 127.0.0.1, an ephemeral port, one
// connection. It plays raw bytes, reads the client's lines, starts TLS,
// stalls, closes or resets the connection, and records everything the client
// sent (decrypted, once TLS runs). For the hazards that only sockets show:
// resets, stalls, bytes pipelined after the reply to STARTTLS, replies ended
// by LF alone, a server that stops reading in the middle of the data.
#ifndef FILECOURIER_TESTS_FAKE_SMTP_SERVER_H_
#define FILECOURIER_TESTS_FAKE_SMTP_SERVER_H_

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "tests/certificates.h"

namespace filecourier::fixture {

struct FakeStep {
  enum class Kind { kSend, kReadLine, kReadUntil, kReset, kClose, kStall, kStartTLS, kCall };
  Kind kind = Kind::kSend;
  std::string text = {};
  CertFiles cert = {};                // kStartTLS only
  std::function<void()> action = {};  // kCall only
};

// Sends `bytes` as they are.
inline FakeStep Send(std::string bytes) {
  return {.kind = FakeStep::Kind::kSend, .text = std::move(bytes)};
}
// Reads one line from the client.
inline FakeStep ReadLine() { return {.kind = FakeStep::Kind::kReadLine}; }
// Reads until the client has sent `marker` (or a bounded wait runs out).
inline FakeStep ReadUntil(std::string marker) {
  return {.kind = FakeStep::Kind::kReadUntil, .text = std::move(marker)};
}
// Resets the connection (RST), unread bytes and all.
inline FakeStep Reset() { return {.kind = FakeStep::Kind::kReset}; }
// Closes the connection in order (FIN), after what was sent.
inline FakeStep Close() { return {.kind = FakeStep::Kind::kClose}; }
// Neither reads nor sends until Finish(): a client that writes fills the
// socket buffers and then waits.
inline FakeStep Stall() { return {.kind = FakeStep::Kind::kStall}; }
// Runs the server side of a TLS handshake with `cert`; later steps go
// through TLS. A failed handshake ends the script.
inline FakeStep StartTLS(CertFiles cert) {
  return {.kind = FakeStep::Kind::kStartTLS, .cert = std::move(cert)};
}
// Runs `action` in the server's thread: the test acts at this point of the
// dialogue (changes a file, starts another pass) while the client waits.
inline FakeStep Call(std::function<void()> action) {
  return {.kind = FakeStep::Kind::kCall, .action = std::move(action)};
}

class FakeSmtpServer {
 public:
  // Listens and plays `steps` on the first connection, in a thread of its
  // own; after the last step it sends nothing more (a silent server) and
  // records until the client closes.
  explicit FakeSmtpServer(std::vector<FakeStep> steps);
  FakeSmtpServer(const FakeSmtpServer&) = delete;
  FakeSmtpServer& operator=(const FakeSmtpServer&) = delete;
  ~FakeSmtpServer() { Finish(); }

  uint16_t port() const { return port_; }
  // Ends a Stall, waits until the script has run (every wait is bounded)
  // and the client closed; returns every byte the client sent.
  const std::string& Finish();

 private:
  class Peer;
  void Play(const std::vector<FakeStep>& steps);
  // Waits within the bounded wait until Finish() is called.
  void WaitForFinish();

  UniqueFd listener_;
  uint16_t port_ = 0;
  std::string received_;
  size_t consumed_ = 0;  // bytes of received_ that steps have matched
  std::mutex mutex_;
  std::condition_variable finishing_;
  bool finish_ = false;  // guarded by mutex_
  std::thread thread_;
};

}  // namespace filecourier::fixture

#endif  // FILECOURIER_TESTS_FAKE_SMTP_SERVER_H_
