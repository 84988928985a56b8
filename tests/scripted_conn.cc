#include "tests/scripted_conn.h"

#include "smtp/tls.h"
#include "text/format.h"

namespace filecourier::fixture {
namespace {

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
    case Step::Kind::kDialFails: return "-- dial fails: " + (step.text.empty() ? "time-out" : step.text);
    case Step::Kind::kClosed: return "-- client closes";
  }
  return "";
}

}  // namespace

class ScriptedServer::conn final : public smtp::Conn {
 public:
  conn(ScriptedServer& server, bool tls) : server_(server), tls_(tls) {}
  ~conn() override { Close(); }

  Result<std::string> ReadLine(const smtp::Deadline& deadline) override {
    if (Status s = usable(); !s) return FailureOf(s);
    return server_.serverLine(deadline.limit());
  }
  Status Write(std::string_view data, smtp::Duration timeout) override {
    if (Status s = usable(); !s) return s;
    return server_.clientBytes(data, timeout);
  }
  Status StartTLS(const smtp::TLSClientConfig&, smtp::Duration timeout) override {
    if (Status s = usable(); !s) return s;
    Status s = server_.handshake(timeout);
    if (s) tls_ = true;
    return s;
  }
  Result<bool> Pending() override {
    if (Status s = usable(); !s) return FailureOf(s);
    return server_.pending();
  }
  bool IsTLS() const override { return tls_; }
  void Close() override {
    if (!closed_) server_.closed();
    closed_ = true;
  }

 private:
  Status usable() {
    if (!closed_) return {};
    server_.record("-- used after close");
    return Fail("use of closed connection");
  }

  ScriptedServer& server_;
  bool tls_;
  bool closed_ = false;
};

class ScriptedServer::dialer final : public smtp::Dialer {
 public:
  explicit dialer(ScriptedServer& server) : server_(server) {}

  Result<std::unique_ptr<smtp::Conn>> Dial(const std::string& hostport, smtp::Duration timeout) override {
    return dial(hostport, false, timeout);
  }
  Result<std::unique_ptr<smtp::Conn>> DialTLS(const std::string& hostport,
                                        const smtp::TLSClientConfig& config, smtp::Duration connect_timeout,
                                        smtp::Duration) override {
    return dial("TLS " + hostport + " as " + config.serverName(), true, connect_timeout);
  }

 private:
  Result<std::unique_ptr<smtp::Conn>> dial(const std::string& what, bool tls, smtp::Duration timeout) {
    server_.record("-- dial " + what);
    server_.take(Step::Kind::kDial);
    const Step* step = server_.peek();
    if (step != nullptr && step->kind == Step::Kind::kDialFails) {
      std::string text = step->text;
      server_.record(Render(*step));
      server_.take(Step::Kind::kDialFails);
      if (text.empty()) return text::Errorf("dial: timed out after %dms", timeout.count());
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
  if (pending_.empty() || in_message_) return transcript_;
  return transcript_ + "C: " + pending_ + " (no CR LF)\n";
}

std::unique_ptr<smtp::Conn> ScriptedServer::Connect(bool tls) { return std::make_unique<conn>(*this, tls); }

std::unique_ptr<smtp::Dialer> ScriptedServer::NewDialer() { return std::make_unique<dialer>(*this); }

Status ScriptedServer::transcriptWriter::Write(std::string_view data) {
  // "[stamp][level] text\n": keep "[level] text".
  size_t level = data.find("][");
  if (level != std::string_view::npos) data.remove_prefix(level + 1);
  if (!data.empty() && data.back() == '\n') data.remove_suffix(1);
  server_.record(std::string(data));
  return {};
}

const Step* ScriptedServer::peek() {
  for (size_t i = next_; i < steps_.size(); ++i) {
    if (steps_[i].kind != Step::Kind::kLog) return &steps_[i];
  }
  return nullptr;
}

bool ScriptedServer::take(Step::Kind kind) {
  const Step* step = peek();
  if (step == nullptr || step->kind != kind) return false;
  next_ = static_cast<size_t>(step - steps_.data()) + 1;
  return true;
}

Status ScriptedServer::outcome(std::string_view op, smtp::Duration timeout) {
  const bool write = op == "write";
  const Step* step = peek();
  if (step == nullptr) return {};
  const Step::Kind fails = write ? Step::Kind::kWriteBreak : Step::Kind::kBreak;
  const Step::Kind times_out = write ? Step::Kind::kWriteTimeOut : Step::Kind::kTimeOut;
  if (step->kind == fails) {
    std::string text = step->text;
    record(Render(*step));
    take(fails);
    return Fail(text);
  }
  if (step->kind == times_out) {
    record(Render(*step));
    take(times_out);
    return text::Errorf("%s: timed out after %dms", op, timeout.count());
  }
  return {};
}

Status ScriptedServer::clientBytes(std::string_view bytes, smtp::Duration timeout) {
  sent_.append(bytes);
  pending_.append(bytes);
  for (size_t end; (end = pending_.find("\r\n")) != std::string::npos;) {
    std::string line = pending_.substr(0, end);
    pending_.erase(0, end + 2);
    clientLine(std::move(line));
  }
  return outcome("write", timeout);
}

void ScriptedServer::clientLine(std::string line) {
  if (!in_message_ && line != "." && take(Step::Kind::kMessage)) {
    in_message_ = true;
    record("C: <message>");
  }
  if (in_message_ && line != ".") {
    if (message_.empty() && on_message_) on_message_();
    message_ += line + "\r\n";
    return;
  }
  in_message_ = false;
  take(Step::Kind::kClient);
  record("C: " + line);
}

Result<std::string> ScriptedServer::serverLine(smtp::Duration timeout) {
  if (Status s = outcome("read", timeout); !s) return FailureOf(s);
  if (take(Step::Kind::kHangup)) {
    record("-- server hangs up");
    return Fail("read: connection closed by the server");
  }
  // Lines the client should have sent first stay missing from the transcript.
  const Step* step = peek();
  while (step != nullptr && (step->kind == Step::Kind::kClient || step->kind == Step::Kind::kMessage)) {
    next_ = static_cast<size_t>(step - steps_.data()) + 1;
    step = peek();
  }
  if (step == nullptr || step->kind != Step::Kind::kServer) {
    record("-- client reads, but the script has " + (step ? Render(*step) : "ended"));
    return Fail("script: no reply here");
  }
  std::string line = step->text;
  take(Step::Kind::kServer);
  record("S: " + line);
  return line + "\r";
}

Result<bool> ScriptedServer::pending() {
  if (take(Step::Kind::kHangup)) {
    record("-- server hangs up");
    return Fail("read: connection closed by the server");
  }
  const Step* step = peek();
  return step != nullptr && step->kind == Step::Kind::kServer;
}

Status ScriptedServer::handshake(smtp::Duration timeout) {
  record("-- TLS handshake");
  take(Step::Kind::kTLS);
  return outcome("tls handshake", timeout);
}

void ScriptedServer::closed() {
  record("-- client closes");
  take(Step::Kind::kClosed);
}

}  // namespace filecourier::fixture
