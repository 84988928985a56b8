// A scripted SMTP peer on a real socket: 127.0.0.1, an ephemeral port, one
// connection. It plays raw bytes, reads the client's lines, stalls, or
// resets the connection, and records everything the client sent. For the
// hazards that only sockets show: resets, stalls, bytes pipelined after the
// reply to STARTTLS, replies ended by LF alone.
#ifndef FILECOURIER_TESTS_FAKE_SMTP_SERVER_H_
#define FILECOURIER_TESTS_FAKE_SMTP_SERVER_H_

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.h"

namespace filecourier::fixture {

struct FakeStep {
  enum class Kind { kSend, kReadLine, kReadUntil, kReset };
  Kind kind;
  std::string text;
};

// Sends `bytes` as they are.
inline FakeStep Send(std::string bytes) { return {FakeStep::Kind::kSend, std::move(bytes)}; }
// Reads one line from the client.
inline FakeStep ReadLine() { return {FakeStep::Kind::kReadLine, ""}; }
// Reads until the client has sent `marker` (or a bounded wait runs out).
inline FakeStep ReadUntil(std::string marker) { return {FakeStep::Kind::kReadUntil, std::move(marker)}; }
// Resets the connection (RST), unread bytes and all.
inline FakeStep Reset() { return {FakeStep::Kind::kReset, ""}; }

class FakeSmtpServer {
 public:
  // Listens and plays `steps` on the first connection, in a thread of its
  // own; after the last step it sends nothing more (a stalled server) and
  // records until the client closes.
  explicit FakeSmtpServer(std::vector<FakeStep> steps);
  FakeSmtpServer(const FakeSmtpServer&) = delete;
  FakeSmtpServer& operator=(const FakeSmtpServer&) = delete;
  ~FakeSmtpServer() { Finish(); }

  uint16_t port() const { return port_; }
  // Waits until the script has run (every wait is bounded) and the client
  // closed; returns every byte the client sent.
  const std::string& Finish();

 private:
  void play(std::vector<FakeStep> steps);
  // Reads more of the client's bytes within the bounded wait; false at the
  // end of the stream or on a failure.
  bool readMore(int fd);

  UniqueFd listener_;
  uint16_t port_ = 0;
  std::string received_;
  size_t consumed_ = 0;  // bytes of received_ that steps have matched
  std::thread thread_;
};

}  // namespace filecourier::fixture

#endif  // FILECOURIER_TESTS_FAKE_SMTP_SERVER_H_
