/*
 * Plays a list of steps against an SMTP client and writes down what the client does. Connections
 * and dialers hold only a reference to the ScriptedServer, so it must outlive them, and they share
 * its one position in the script. Their calls end in Peek and Take, which read and advance that
 * position, and in Record, which extends the transcript. A client action the script does not
 * expect is still recorded but consumes no step, so it shows up as a difference between Script and
 * Transcript.
 */
#include "tests/scripted_conn.h"

#include "smtp/tls.h"
#include "text/format.h"

namespace filecourier::fixture {
namespace {

// The texts must stay identical to those the server records as literals, such as "-- TLS
// handshake", or a dialogue that went as scripted would compare unequal.
std::string Render(const Step& step) {
  switch (step.kind) {
    case Step::Kind::kClient: return "C: " + step.text;
    case Step::Kind::kServer: return "S: " + step.text;
    case Step::Kind::kBreak: return "-- fail: " + step.text;
    case Step::Kind::kTimeOut: return "-- time-out";
    case Step::Kind::kWriteBreak: return "-- write fails: " + step.text;
    case Step::Kind::kWriteTimeOut: return "-- write times out";
    case Step::Kind::kHangup: return "-- server hangs up";
    case Step::Kind::kTLS: return "-- TLS handshake";
    case Step::Kind::kMessage: return "C: <message>";
    case Step::Kind::kLog: return step.text;
    case Step::Kind::kDial: return "-- dial " + step.text;
    case Step::Kind::kDialFails:
      return "-- dial fails: " + (step.text.empty() ? "time-out" : step.text);
    case Step::Kind::kClosed: return "-- client closes";
  }
  return "";
}

}  // namespace

class ScriptedServer::ScriptedConn final : public smtp::Conn {
 public:
  ScriptedConn(ScriptedServer& server, bool tls) : server_(server), tls_(tls) {}
  // A connection dropped without Close still records the closing; closed_ keeps it from being
  // recorded twice.
  ~ScriptedConn() override { Close(); }

  Result<std::string> ReadLine(const Deadline& deadline) override {
    if (Status s = Usable(); !s) return FailureOf(s);
    return server_.ServerLine(deadline.limit());
  }
  Status Write(std::string_view data, Duration timeout) override {
    if (Status s = Usable(); !s) return s;
    return server_.ClientBytes(data, timeout);
  }
  Status StartTLS(const smtp::TLSClientConfig&, Duration timeout) override {
    if (Status s = Usable(); !s) return s;
    Status s = server_.PlayHandshake(timeout);
    // Set only after success, so IsTLS stays false when the script fails the handshake.
    if (s) tls_ = true;
    return s;
  }
  Result<bool> Pending() override {
    if (Status s = Usable(); !s) return FailureOf(s);
    return server_.PendingReply();
  }
  bool IsTLS() const override { return tls_; }
  void Close() override {
    if (!closed_) server_.ClientClosed();
    closed_ = true;
  }

 private:
  // Guards the calls that do I/O: after Close they leave a line in the transcript and fail without
  // touching the script.
  Status Usable() {
    if (!closed_) return {};
    server_.Record("-- used after close");
    return Fail("use of closed connection");
  }

  ScriptedServer& server_;
  bool tls_;
  bool closed_ = false;
};

class ScriptedServer::ScriptedDialer final : public smtp::Dialer {
 public:
  explicit ScriptedDialer(ScriptedServer& server) : server_(server) {}

  Result<std::unique_ptr<smtp::Conn>> Dial(const std::string& hostport, Duration timeout) override {
    return DialScript(hostport, false, timeout);
  }
  Result<std::unique_ptr<smtp::Conn>> DialTLS(const std::string& hostport,
                                              const smtp::TLSClientConfig& config,
                                              Duration connect_timeout, Duration) override {
    return DialScript("TLS " + hostport + " as " + config.server_name(), true, connect_timeout);
  }

 private:
  Result<std::unique_ptr<smtp::Conn>> DialScript(const std::string& what, bool tls,
                                                 Duration timeout) {
    server_.Record("-- dial " + what);
    // The result is ignored on purpose of the comparison: the dial is already recorded, and a step
    // of another kind stays where it is.
    server_.Take(Step::Kind::kDial);
    const Step* step = server_.Peek();
    if (step != nullptr && step->kind == Step::Kind::kDialFails) {
      std::string text = step->text;
      server_.Record(Render(*step));
      server_.Take(Step::Kind::kDialFails);
      if (text.empty()) {
        return Fail(text::Sprintf("dial: timed out after %dms", timeout.count()), ErrorKind::kTimedOut);
      }
      return Fail(text);
    }
    return server_.Connect(tls);
  }

  ScriptedServer& server_;
};

std::string ScriptedServer::Script() const {
  std::string out;
  for (const Step& step : steps_) out += Render(step) + "\n";
  return out;
}

std::string ScriptedServer::Transcript() const {
  // An unfinished line is shown at the end: pending bytes "QUI" give "C: QUI (no CR LF)". Inside a
  // message they are left out, as message lines are.
  if (pending_.empty() || in_message_) return transcript_;
  return transcript_ + "C: " + pending_ + " (no CR LF)\n";
}

std::unique_ptr<smtp::Conn> ScriptedServer::Connect(bool tls) {
  return std::make_unique<ScriptedConn>(*this, tls);
}

std::unique_ptr<smtp::Dialer> ScriptedServer::NewDialer() {
  return std::make_unique<ScriptedDialer>(*this);
}

Status ScriptedServer::TranscriptWriter::Write(std::string_view data) {
  // "[stamp][level] text\n": keep "[level] text".
  size_t level = data.find("][");
  // For "[12:00][debug] hi" the match is at 6, so 7 characters go and "[debug] hi" remains. Text
  // without "][" is kept whole.
  if (level != std::string_view::npos) data.remove_prefix(level + 1);
  if (!data.empty() && data.back() == '\n') data.remove_suffix(1);
  server_.Record(std::string(data));
  return {};
}

// Log steps are passed over because log lines reach the transcript through TranscriptWriter and
// never drive the dialogue. The position itself does not move.
const Step* ScriptedServer::Peek() {
  for (size_t i = next_; i < steps_.size(); ++i) {
    if (steps_[i].kind != Step::Kind::kLog) return &steps_[i];
  }
  return nullptr;
}

bool ScriptedServer::Take(Step::Kind kind) {
  const Step* step = Peek();
  if (step == nullptr || step->kind != kind) return false;
  // Moves past the log steps Peek skipped as well: with next_ at 2, a log step there and the match
  // at 3, next_ becomes 4.
  next_ = static_cast<size_t>(step - steps_.data()) + 1;
  return true;
}

Status ScriptedServer::Outcome(std::string_view op, Duration timeout) {
  const bool write = op == "write";
  const Step* step = Peek();
  if (step == nullptr) return {};
  // Write failures and wait failures are separate kinds, so a Break scripted for the next read
  // does not fail a write that comes before it.
  const Step::Kind fails = write ? Step::Kind::kWriteBreak : Step::Kind::kBreak;
  const Step::Kind times_out = write ? Step::Kind::kWriteTimeOut : Step::Kind::kTimeOut;
  if (step->kind == fails) {
    std::string text = step->text;
    Record(Render(*step));
    Take(fails);
    return Fail(text);
  }
  if (step->kind == times_out) {
    Record(Render(*step));
    Take(times_out);
    return Fail(text::Sprintf("%s: timed out after %dms", op, timeout.count()), ErrorKind::kTimedOut);
  }
  return {};
}

Status ScriptedServer::ClientBytes(std::string_view bytes, Duration timeout) {
  sent_.append(bytes);
  // Lines may arrive split or joined over several writes: "EHLO a\r\nQU" yields the line "EHLO a"
  // and keeps "QU" for the next call. The bytes are recorded before Outcome runs, so a scripted
  // write failure follows the line it belongs to.
  pending_.append(bytes);
  for (size_t end; (end = pending_.find("\r\n")) != std::string::npos;) {
    std::string line = pending_.substr(0, end);
    pending_.erase(0, end + 2);
    ClientLine(line);
  }
  return Outcome("write", timeout);
}

void ScriptedServer::ClientLine(const std::string& line) {
  // A Message step begins with the first line other than ".". That "." ends the message, is not
  // added to message_, and needs a client step of its own.
  if (!in_message_ && line != "." && Take(Step::Kind::kMessage)) {
    in_message_ = true;
    Record("C: <message>");
  }
  if (in_message_ && line != ".") {
    // message_ is never cleared, so the hook runs for the first line of the first message only,
    // and later messages are appended to the same text.
    if (message_.empty() && on_message_) on_message_();
    message_ += line + "\r\n";
    return;
  }
  in_message_ = false;
  // Only the kind is matched. A line with different text still consumes the step, and the
  // transcript shows what was really sent.
  Take(Step::Kind::kClient);
  Record("C: " + line);
}

Result<std::string> ScriptedServer::ServerLine(Duration timeout) {
  // Failures come first, so a Break or TimeOut that is next applies before any reply is looked
  // for.
  if (Status s = Outcome("read", timeout); !s) return FailureOf(s);
  if (Take(Step::Kind::kHangup)) {
    Record("-- server hangs up");
    return Fail("read: connection closed by the server");
  }
  // Lines the client should have sent first stay missing from the transcript.
  const Step* step = Peek();
  while (step != nullptr &&
         (step->kind == Step::Kind::kClient || step->kind == Step::Kind::kMessage)) {
    // Skipping lets the dialogue go on: with C("NOOP") and S("250 ok") next, a client that reads
    // without sending still gets "250 ok".
    next_ = static_cast<size_t>(step - steps_.data()) + 1;
    step = Peek();
  }
  if (step == nullptr || step->kind != Step::Kind::kServer) {
    Record("-- client reads, but the script has " + (step ? Render(*step) : "ended"));
    return Fail("script: no reply here");
  }
  std::string line = step->text;
  Take(Step::Kind::kServer);
  Record("S: " + line);
  // The caller gets the reply with its CR but no LF; the transcript has neither.
  return line + "\r";
}

// Looks without consuming the reply, and unlike ServerLine does not skip client steps: a reply
// scripted after a client line is not yet pending.
Result<bool> ScriptedServer::PendingReply() {
  if (Take(Step::Kind::kHangup)) {
    Record("-- server hangs up");
    return Fail("read: connection closed by the server");
  }
  const Step* step = Peek();
  return step != nullptr && step->kind == Step::Kind::kServer;
}

Status ScriptedServer::PlayHandshake(Duration timeout) {
  Record("-- TLS handshake");
  Take(Step::Kind::kTLS);
  // Any operation name but "write" selects the wait failures, so Break and TimeOut also apply to a
  // handshake.
  return Outcome("tls handshake", timeout);
}

void ScriptedServer::ClientClosed() {
  Record("-- client closes");
  Take(Step::Kind::kClosed);
}

}  // namespace filecourier::fixture
