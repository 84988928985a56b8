#include "smtp/session.h"

#include <charconv>

#include "mime/base64.h"
#include "smtp/data_writer.h"
#include "text/format.h"

namespace filecourier::smtp {
namespace {

// Commands are single lines: a CR or LF in an address would smuggle in
// another command.
Status ValidateLine(std::string_view line) {
  if (line.find_first_of("\r\n") != std::string_view::npos) {
    return Fail("smtp: A line must not contain CR or LF");
  }
  return {};
}

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  size_t begin = s.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  return s.substr(begin, s.find_last_not_of(kSpace) - begin + 1);
}

}  // namespace

Result<std::unique_ptr<Session>> Session::Open(std::unique_ptr<Conn> conn, std::string server_name,
                                               const Limits& limits) {
  std::unique_ptr<Session> s(new Session(std::move(conn), std::move(server_name), limits));
  auto greeting = s->ReadReply(limits.greeting);
  if (greeting && greeting->code != 220) greeting = std::unexpected(ReplyError(*greeting));
  // A plain client on an implicit TLS port waits for a greeting that never
  // comes: the server waits for the client's TLS hello.
  if (!greeting && !s->heard_ && !s->conn_->IsTLS() &&
      greeting.error().kind() == ErrorKind::kTimedOut) {
    return text::Errorf("no greeting from the server: is this an implicit TLS port? set ssl (%v)",
                        greeting.error());
  }
  // On failure the session's end closes the connection.
  if (!greeting) return FailureOf(greeting);
  return s;
}

Session::~Session() { close(Error("connection already closed")); }

void Session::close(Error reason) {
  if (closed_) return;
  conn_->Close();
  closed_ = std::move(reason);
}

bool Session::Abandon(Error reason) {
  if (closed_) return false;
  close(std::move(reason));
  return true;
}

Status Session::RefuseEarlyReply() {
  if (closed_) return std::unexpected(*closed_);
  auto pending = conn_->Pending();
  if (!pending) {
    close(pending.error());
    return FailureOf(pending);
  }
  if (!*pending) return {};
  auto reply = ReadReply(limits_.command);
  Error error(text::Sprintf("server replied before the end of the data: %v",
                            reply ? ReplyError(*reply) : reply.error()));
  close(error);
  return std::unexpected(error);
}

Status Session::Write(std::string_view bytes, Duration timeout) {
  if (closed_) return std::unexpected(*closed_);
  Status s = conn_->Write(bytes, timeout);
  if (!s) close(s.error());
  return s;
}

Result<Reply> Session::ReadReply(Duration timeout) {
  // One limit for all the lines: continuation lines trickled one by one
  // cannot hold the client for longer.
  const Deadline deadline(timeout);
  Reply reply;
  bool first = true;
  for (;;) {
    if (closed_) return std::unexpected(*closed_);
    auto line = conn_->ReadLine(deadline);
    if (!line) {
      close(line.error());
      return FailureOf(line);
    }
    heard_ = true;
    std::string_view text = *line;
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    auto parsed = ParseReplyLine(text);
    if (!parsed) {
      // The rest of a reply that cannot be read would pass for the answer
      // to the next command: the connection is out of step for good.
      close(parsed.error());
      return FailureOf(parsed);
    }
    if (first) {
      reply.code = parsed->code;
    } else {
      reply.text += '\n';
    }
    reply.text += parsed->text;
    if (reply.text.size() > kMaxReplyLength) {
      // Its unread rest leaves the connection out of step for good.
      Error error(text::Sprintf("read: reply longer than %d bytes", kMaxReplyLength));
      close(error);
      return std::unexpected(error);
    }
    first = false;
    if (!parsed->more) return reply;
  }
}

Result<Reply> Session::Cmd(int low, int high, Duration timeout, std::string_view line) {
  std::string bytes(line);
  bytes += "\r\n";
  if (Status s = Write(bytes, timeout); !s) return FailureOf(s);
  auto reply = ReadReply(timeout);
  if (reply && low != 0 && (reply->code < low || reply->code > high)) {
    return std::unexpected(ReplyError(*reply));
  }
  return reply;
}

Status Session::Ehlo() {
  auto reply = Cmd(250, 250, limits_.command, "EHLO localhost");
  if (!reply) return FailureOf(reply);
  // Only this reply counts: after STARTTLS, what the server said in plain
  // text may have been forged (RFC 3207 section 4.2).
  ext_.clear();
  auth_.clear();
  std::string_view text = reply->text;
  size_t eol = text.find('\n');
  // The first line greets; each further line is "KEYWORD params".
  while (eol != std::string_view::npos) {
    text.remove_prefix(eol + 1);
    eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    size_t space = line.find(' ');
    // Keywords are case-insensitive (RFC 5321 section 2.4): "size 20000"
    // is the SIZE limit. They are ASCII letters, digits and hyphens.
    std::string keyword(line.substr(0, space));
    for (char& c : keyword) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    ext_[keyword] = space == std::string_view::npos ? "" : std::string(line.substr(space + 1));
  }
  if (auto it = ext_.find("AUTH"); it != ext_.end()) {
    std::string_view params = it->second;
    for (;;) {
      size_t space = params.find(' ');
      auth_.emplace_back(params.substr(0, space));
      if (space == std::string_view::npos) break;
      params.remove_prefix(space + 1);
    }
  }
  return {};
}

Status Session::Hello() {
  if (!did_hello_) {
    did_hello_ = true;
    // After HELO the extension table stays empty.
    if (Status s = Ehlo(); !s) {
      auto reply = Cmd(250, 250, limits_.command, "HELO localhost");
      if (!reply) hello_error_ = reply.error();
    }
  }
  if (hello_error_) return std::unexpected(*hello_error_);
  return {};
}

Status Session::StartTLS(const TLSClientConfig& config) {
  if (Status s = Hello(); !s) return s;
  if (auto reply = Cmd(220, 220, limits_.command, "STARTTLS"); !reply) return FailureOf(reply);
  if (Status s = conn_->StartTLS(config, limits_.handshake); !s) {
    close(s.error());
    return s;
  }
  return Ehlo();
}

Status Session::Authenticate(Auth& mech) {
  if (Status s = Hello(); !s) return s;
  auto start = mech.Start(ServerInfo{server_name_, conn_->IsTLS(), auth_});
  if (!start) {
    (void)Quit();
    return FailureOf(start);
  }
  std::string line = text::Sprintf("AUTH %s %s", start->name,
                                   start->initial ? mime::EncodeBase64(*start->initial) : "");
  auto reply = Cmd(0, 0, limits_.command, TrimSpace(line));
  while (reply) {
    Result<AuthResponse> response = std::nullopt;
    bool more = reply->code == 334;
    if (more) {
      auto challenge = mime::DecodeBase64(reply->text);
      response = challenge ? mech.Next(*challenge, true) : FailureOf(challenge);
    } else if (reply->code == 235) {
      response = mech.Next(reply->text, false);
    } else {
      response = std::unexpected(mech.Refused(ReplyError(*reply)));
    }
    if (!response) {
      // Only a 334 leaves the server waiting for an answer, so only then is
      // there an exchange to cancel; after a final reply a "*" is an unknown
      // command, on which some servers hang up before the QUIT.
      if (more) (void)Cmd(0, 0, limits_.command, "*");
      (void)Quit();
      return FailureOf(response);
    }
    if (!*response) return {};
    reply = Cmd(0, 0, limits_.command, mime::EncodeBase64(**response));
  }
  return FailureOf(reply);
}

Status Session::Mail(std::string_view from, std::optional<uint64_t> size) {
  if (Status s = ValidateLine(from); !s) return s;
  if (Status s = Hello(); !s) return s;
  std::string line = text::Sprintf("MAIL FROM:<%s>", from);
  if (ext_.contains("8BITMIME")) line += " BODY=8BITMIME";
  if (ext_.contains("SIZE") && size) {
    // A message the server would refuse is never sent, so not a byte of it
    // is uploaded.
    if (const uint64_t limit = SizeLimit(); limit > 0 && *size > limit) {
      return text::Errorf("message of %d bytes is larger than the server's limit of %d bytes",
                          *size, limit);
    }
    line += text::Sprintf(" SIZE=%d", *size);
  }
  return StatusOf(Cmd(250, 250, limits_.mail, line));
}

uint64_t Session::SizeLimit() const {
  auto it = ext_.find("SIZE");
  if (it == ext_.end()) return 0;
  // RFC 1870: the limit is optional, and 0 means none.
  uint64_t limit = 0;
  const std::string& param = it->second;
  const auto [end, ec] = std::from_chars(param.data(), param.data() + param.size(), limit);
  return ec == std::errc() && end == param.data() + param.size() ? limit : 0;
}

Status Session::Rcpt(std::string_view to) {
  if (Status s = ValidateLine(to); !s) return s;
  return StatusOf(Cmd(250, 259, limits_.rcpt, text::Sprintf("RCPT TO:<%s>", to)));
}

Result<std::unique_ptr<DataWriter>> Session::Data() {
  auto reply = Cmd(354, 354, limits_.data, "DATA");
  if (!reply) return FailureOf(reply);
  return std::make_unique<DataWriter>(*this);
}

Status Session::Quit() {
  if (Status s = Hello(); !s) return s;
  auto reply = Cmd(221, 221, limits_.command, "QUIT");
  close(Error("connection already closed"));
  return StatusOf(reply);
}

}  // namespace filecourier::smtp
