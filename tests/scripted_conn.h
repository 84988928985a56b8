// An in-memory SMTP peer for protocol tests. A script lists the dialogue as
// it should go: lines the client sends, replies, failures, time-outs, the
// server hanging up, TLS handshakes and the client's log lines. The fake
// plays the server's part and records what really happened in the same
// notation, so a test compares Script() with Transcript() in one EXPECT_EQ.
#ifndef FILECOURIER_TESTS_SCRIPTED_CONN_H_
#define FILECOURIER_TESTS_SCRIPTED_CONN_H_

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/writer.h"
#include "smtp/conn.h"
#include "smtp/dialer.h"

namespace filecourier::fixture {

struct Step {
  enum class Kind {
    kClient,
    kServer,
    kBreak,
    kTimeOut,
    kWriteBreak,
    kWriteTimeOut,
    kHangup,
    kTLS,
    kMessage,
    kLog,
    kDial,
    kDialFails,
    kClosed,
  };
  Kind kind;
  std::string text;
};

// The steps, for protocol tests to name unqualified, as a transcript reads:
// `using namespace fixture::scripted;`.
inline namespace scripted {

inline Step C(std::string line) { return {Step::Kind::kClient, std::move(line)}; }
inline Step S(std::string line) { return {Step::Kind::kServer, std::move(line)}; }
// The next wait (read or handshake) fails with `text`.
inline Step Break(std::string text) { return {Step::Kind::kBreak, std::move(text)}; }
// The next wait times out; its failure names the limit it was given.
inline Step TimeOut() { return {Step::Kind::kTimeOut, ""}; }
// The next write fails with `text`, or times out.
inline Step WriteBreak(std::string text) { return {Step::Kind::kWriteBreak, std::move(text)}; }
inline Step WriteTimeOut() { return {Step::Kind::kWriteTimeOut, ""}; }
// The server closes: the next read finds the end of the stream.
inline Step Hangup() { return {Step::Kind::kHangup, ""}; }
// A TLS handshake; it succeeds unless a Break or TimeOut follows.
inline Step Handshake() { return {Step::Kind::kTLS, ""}; }
// The client sends message lines, anything up to the "." line.
inline Step Message() { return {Step::Kind::kMessage, ""}; }
// The client logs `line` ("[debug] text", without the time stamp).
inline Step Log(std::string line) { return {Step::Kind::kLog, std::move(line)}; }
// The client dials `what` ("host:port", or "TLS host:port as name").
inline Step Dialed(std::string what) { return {Step::Kind::kDial, std::move(what)}; }
// The next dial fails with `text`; an empty text is a time-out.
inline Step DialFails(std::string text) { return {Step::Kind::kDialFails, std::move(text)}; }
// The client closes the connection.
inline Step Closed() { return {Step::Kind::kClosed, ""}; }

}  // namespace scripted

class ScriptedServer {
 public:
  explicit ScriptedServer(std::vector<Step> steps) : steps_(std::move(steps)) {}

  // The dialogue as scripted, one event a line.
  std::string Script() const;
  // The dialogue as it went, in the same notation.
  std::string Transcript() const;
  // The bytes of every line the client sent for a Message step.
  const std::string& message() const { return message_; }
  // Every byte the client wrote.
  const std::string& sent() const { return sent_; }

  // Returns a connection onto this script (no dial recorded).
  std::unique_ptr<smtp::Conn> Connect(bool tls = false);
  // Returns a dialer whose connections play this script.
  std::unique_ptr<smtp::Dialer> NewDialer();
  // Calls `hook` once, when the first message line arrives (to change a file
  // in the middle of a send, say).
  void OnMessage(std::function<void()> hook) { on_message_ = std::move(hook); }
  // A sink for the client's logger: each line enters the transcript.
  Writer& log_writer() { return log_writer_; }

 private:
  class ScriptedConn;
  class ScriptedDialer;
  class TranscriptWriter : public Writer {
   public:
    explicit TranscriptWriter(ScriptedServer& server) : server_(server) {}
    Status Write(std::string_view data) override;

   private:
    ScriptedServer& server_;
  };

  // Returns the next step that is not a log line, or null at the end.
  const Step* Peek();
  // Consumes the next step when it is of `kind`; returns whether it was.
  bool Take(Step::Kind kind);
  // Consumes a failure step for `op` ("write", or a wait) and returns its
  // failure, if one is next; a time-out reads "`op`: timed out after N ms".
  Status Outcome(std::string_view op, smtp::Duration timeout);
  void Record(const std::string& line) { transcript_ += line + "\n"; }
  Status ClientBytes(std::string_view bytes, smtp::Duration timeout);
  Result<std::string> ServerLine(smtp::Duration timeout);
  // Whether the server has spoken out of turn: its next step is a reply.
  Result<bool> PendingReply();
  Status PlayHandshake(smtp::Duration timeout);
  void ClientLine(const std::string& line);
  void ClientClosed();

  std::vector<Step> steps_;
  size_t next_ = 0;
  std::string transcript_;
  std::string pending_;  // client bytes not yet ended by CR LF
  bool in_message_ = false;
  std::string message_;
  std::string sent_;
  TranscriptWriter log_writer_{*this};
  std::function<void()> on_message_;
};

}  // namespace filecourier::fixture

#endif  // FILECOURIER_TESTS_SCRIPTED_CONN_H_
