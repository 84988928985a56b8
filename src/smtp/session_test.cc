#include "smtp/session.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <thread>

#include "smtp/data_writer.h"
#include "tests/scripted_conn.h"
#include "text/format.h"

namespace filecourier::smtp {
namespace {

using fixture::ScriptedServer;
using namespace fixture::scripted;

TEST(ReplyLineTest, ParsesOrNamesTheFault) {
  const struct {
    std::string line, want;
  } cases[] = {
      {"250 ok", "250 last \"ok\""},
      {"250-first", "250 more \"first\""},
      {"220 ", "220 last \"\""},
      {"999 x", "999 last \"x\""},
      {"250", "short response: 250"},
      {"", "short response: "},
      {"250x ok", "short response: 250x ok"},
      {"25 ok", "short response: 25 ok"},
      {"abc ok", "invalid response code: abc ok"},
      {"099 ok", "invalid response code: 099 ok"},
      {"+12 ok", "invalid response code: +12 ok"},
      {" 25 ok", "invalid response code:  25 ok"},
  };
  for (const auto& c : cases) {
    auto got = ParseReplyLine(c.line);
    std::string text =
        got ? text::Sprintf("%d %s %q", got->code, got->more ? "more" : "last", got->text)
            : got.error().text();
    EXPECT_EQ(c.want, text) << c.line;
  }
}

// Records what a mechanism is told about the server, and declines.
class ProbeAuth final : public Auth {
 public:
  Result<AuthStart> Start(const ServerInfo& server) override {
    seen = text::Sprintf("%s tls=%v auth=", server.name, server.tls);
    for (const std::string& name : server.auth) seen += "[" + name + "]";
    return Fail("declined");
  }
  Result<AuthResponse> Next(std::string_view, bool) override { return Fail("not reached"); }
  std::string seen;
};

std::string Extensions(const Session& session) {
  std::string out;
  for (const auto& [keyword, params] : session.extensions()) out += keyword + "=" + params + ";";
  return out;
}

TEST(SessionTest, ExtensionTableAndAuthList) {
  // Keywords in any case are the same keyword (RFC 5321 section 2.4); the
  // parameters stay as sent.
  ScriptedServer server({S("220 hi"), C("EHLO localhost"), S("250-mx greets localhost"),
                         S("250-8bitmime"), S("250-Size 1000 Kb"), S("250-starttls"),
                         S("250 auth PLAIN  CRAM-MD5 login"),
                         // A mechanism's refusal makes the session say goodbye.
                         C("QUIT"), S("221 bye"), Closed()});
  auto session = Session::Open(server.Connect(), "mx.example.com", Limits{});
  ASSERT_TRUE(session.has_value());
  ProbeAuth probe;
  Status s = (*session)->Authenticate(probe);
  EXPECT_EQ(server.Script(), server.Transcript());
  EXPECT_EQ(
      "declined\n"
      "mx.example.com tls=false auth=[PLAIN][][CRAM-MD5][login]\n"
      "8BITMIME=;AUTH=PLAIN  CRAM-MD5 login;SIZE=1000 Kb;STARTTLS=;",
      (s ? "ok" : s.error().text()) + "\n" + probe.seen + "\n" + Extensions(**session));
}

// One time limit and one size limit hold for all the lines of a reply, so a
// server that trickles or floods continuation lines, or one endless line,
// cannot hold the client longer or make it store more than 64 KiB. Each
// peer gives up by itself after a while (or once the client has hung up)
// and then ends the reply, which must not count.
TEST(SessionTest, ReplyLimitsCoverAllItsLines) {
  using std::chrono::milliseconds;
  const struct {
    std::string name, line;
    int count;
    milliseconds pause;  // after each line
    std::string want;
  } cases[] = {
      {"trickle", "220-wait\r\n", 100, milliseconds(20), "read: timed out after 300ms"},
      // Not one line whole: for all the client knows, the server is silent.
      {"trickle, one byte at a time", "2", 1000, milliseconds(2),
       "no greeting from the server: is this an implicit TLS port? set ssl (read: timed out "
       "after 300ms)"},
      {"flood", "220-" + std::string(1000, 'x') + "\r\n", 1000, milliseconds(0),
       "read: reply longer than 65536 bytes"},
      {"flood, one endless line", "220 " + std::string(4096, 'x'), 1000, milliseconds(0),
       "read: line longer than 65536 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    UniqueFd peer(fds[1]);
    std::thread server([&] {
      for (int i = 0; i < c.count; ++i) {
        if (::send(peer.get(), c.line.data(), c.line.size(), MSG_NOSIGNAL) < 0) return;
        std::this_thread::sleep_for(c.pause);
      }
      (void)::send(peer.get(), "220 ready\r\n", 11, MSG_NOSIGNAL);
    });
    Limits limits;
    limits.greeting = milliseconds(300);
    auto session = Session::Open(NewConn(UniqueFd(fds[0])), "mx", limits);
    server.join();
    EXPECT_EQ(c.want, session ? "greeting accepted" : session.error().text());
  }
}

}  // namespace
}  // namespace filecourier::smtp
