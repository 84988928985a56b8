#include "smtp/conn.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <thread>

#include "smtp/dialer.h"
#include "smtp/tls.h"

namespace filecourier::smtp {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

struct SocketPair {
  std::unique_ptr<Conn> conn;
  int conn_fd;    // the descriptor the Conn owns, for FIONREAD
  UniqueFd peer;  // the other end, driven by the test
};

SocketPair NewPair() {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  return {NewConn(UniqueFd(fds[0])), fds[0], UniqueFd(fds[1])};
}

void send(const UniqueFd& fd, std::string_view data) {
  ASSERT_EQ(::send(fd.get(), data.data(), data.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(data.size()));
}

// Waits (bounded) until the reader has taken every byte queued towards it.
void WaitDrained(int reader_fd) {
  const auto until = std::chrono::steady_clock::now() + seconds(10);
  int queued = 1;
  while (ioctl(reader_fd, FIONREAD, &queued) == 0 && queued > 0 &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::yield();
  }
}

// The failure of `result`, or none.
Status DropValue(const Result<std::string>& result) {
  if (!result) return FailureOf(result);
  return {};
}

// A listening TCP socket on 127.0.0.1 with an ephemeral port.
struct Listener {
  UniqueFd fd;
  uint16_t port = 0;

  explicit Listener(int backlog = 8) : fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{
        .sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}, .sin_zero = {}};
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    if (backlog >= 0) {
      EXPECT_EQ(::listen(fd.get(), backlog), 0);
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  std::string hostport() const { return "127.0.0.1:" + std::to_string(port); }
  UniqueFd accept() const { return UniqueFd(::accept4(fd.get(), nullptr, nullptr, SOCK_CLOEXEC)); }
};

TEST(ConnTest, ReadLineAssemblesLinesAcrossReads) {
  auto [conn, conn_fd, peer] = NewPair();
  // Each piece is sent only once the reader has taken the one before, so
  // lines are split across reads and the reader waits in between.
  std::thread writer([&peer, conn_fd] {
    for (std::string_view piece : {"220 hel", "lo\r", "\n250-first\r\n250 sec", "ond\n"}) {
      ::send(peer.get(), piece.data(), piece.size(), MSG_NOSIGNAL);
      WaitDrained(conn_fd);
    }
  });
  std::vector<std::string> lines;
  for (int i = 0; i < 3; ++i) {
    auto line = conn->ReadLine(seconds(10));
    ASSERT_TRUE(line) << line.error().text();
    lines.push_back(*line);
  }
  writer.join();
  EXPECT_EQ(lines, (std::vector<std::string>{"220 hello\r", "250-first\r", "250 second"}));
}

TEST(ConnTest, ReadLineKeepsLinesWholeAcrossBufferRefills) {
  auto [conn, conn_fd, peer] = NewPair();
  // Lines of growing length, many times the read size in all, then the
  // longest line allowed: every line boundary falls somewhere else in a read.
  std::vector<std::string> sent;
  std::string stream;
  for (size_t n = 0; stream.size() < 200 * 1024; n = n * 3 + 7) {
    sent.push_back(std::string(n % 20000, static_cast<char>('a' + sent.size() % 26)) + "\r");
    stream += sent.back() + "\n";
  }
  sent.push_back(std::string(kMaxLineLength, 'z'));
  stream += sent.back() + "\n";
  std::thread writer(
      [&peer, &stream] { ::send(peer.get(), stream.data(), stream.size(), MSG_NOSIGNAL); });
  std::vector<std::string> got;
  for (size_t i = 0; i < sent.size(); ++i) {
    auto line = conn->ReadLine(seconds(10));
    ASSERT_TRUE(line) << line.error().text();
    got.push_back(std::move(*line));
  }
  writer.join();
  EXPECT_EQ(got, sent);
}

// Each case leaves the connection broken: the first failure is returned, and
// every later call fails at once with the same text.
TEST(ConnTest, FailuresBreakTheConnection) {
  struct TestCase {
    std::string name;
    std::function<void(SocketPair&)> peer;  // what the other end does first
    std::function<Status(Conn&)> call;
    std::string want;
  };
  const TestCase cases[] = {
      {"line over the cap",
       [](SocketPair& p) { send(p.peer, std::string(kMaxLineLength + 1, 'x') + "\n"); },
       [](Conn& c) { return DropValue(c.ReadLine(seconds(10))); },
       "read: line longer than 65536 bytes"},
      {"silent peer", [](SocketPair& p) { send(p.peer, "220 partial"); },
       [](Conn& c) { return DropValue(c.ReadLine(milliseconds(50))); },
       "read: timed out after 50ms"},
      {"peer closes", [](SocketPair& p) { send(p.peer, "220 partial"), p.peer.reset(); },
       [](Conn& c) { return DropValue(c.ReadLine(seconds(10))); },
       "read: connection closed by the server"},
      {"peer does not read", [](SocketPair&) {},
       [](Conn& c) { return c.Write(std::string(16 << 20, 'x'), milliseconds(100)); },
       "write: timed out after 100ms"},
      {"peer gone before a write", [](SocketPair& p) { p.peer.reset(); },
       [](Conn& c) { return c.Write("QUIT\r\n", seconds(10)); }, "write: broken pipe"},
      // A TLS record header (a handshake record of TLS 1.x) where a reply
      // should start: no waiting for a line end that may never come.
      {"TLS bytes to a plain client",
       [](SocketPair& p) { send(p.peer, std::string("\x16\x03\x01\x00\x2a\x02", 6)); },
       [](Conn& c) { return DropValue(c.ReadLine(seconds(10))); },
       "read: the server speaks TLS: set ssl"},
      {"peer closes, seen by Pending", [](SocketPair& p) { p.peer.reset(); },
       [](Conn& c) {
         auto pending = c.Pending();
         return StatusOf(pending);
       },
       "read: connection closed by the server"},
  };
  for (const TestCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    SocketPair p = NewPair();
    tc.peer(p);
    Status first = tc.call(*p.conn);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().text(), tc.want);
    auto read = p.conn->ReadLine(seconds(10));
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().text(), tc.want);
    Status write = p.conn->Write("QUIT\r\n", seconds(10));
    ASSERT_FALSE(write);
    EXPECT_EQ(write.error().text(), tc.want);
  }
}

// Pending tells, without waiting, whether bytes wait unread: in our buffer or
// still in the socket.
TEST(ConnTest, PendingSeesUnreadBytes) {
  auto [conn, conn_fd, peer] = NewPair();
  std::vector<bool> seen;
  const auto look = [&conn, &seen] {
    auto pending = conn->Pending();
    ASSERT_TRUE(pending) << pending.error().text();
    seen.push_back(*pending);
  };
  look();  // nothing sent yet
  send(peer, "250 first\r\n250 second\r\n");
  look();  // both in the socket
  ASSERT_TRUE(conn->ReadLine(seconds(10)));
  look();  // the second in our buffer
  ASSERT_TRUE(conn->ReadLine(seconds(10)));
  look();  // all read
  EXPECT_EQ(seen, (std::vector<bool>{false, true, true, false}));
}

// A plain-text answer to our TLS hello (the server greets, as on a plain or
// STARTTLS port) fails the handshake with a text that says so, at once;
// fewer bytes than a record header end within the handshake limit.
TEST(ConnTest, PlainTextAnswerToATLSClient) {
  Config config;
  config.Host = "localhost";
  config.InsecureSkipVerify = true;
  auto tls = genTLSClientConfig(config);
  const struct {
    std::string greeting, want;
  } cases[] = {
      {"220 mx ESMTP ready\r\n",
       "tls handshake: the server answered in plain text, not TLS (on a STARTTLS port, set tls "
       "instead of ssl)"},
      {"220", "tls handshake: timed out after 300ms"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.greeting);
    Listener server;
    std::thread peer([&server, &tc] {
      UniqueFd fd = server.accept();
      ::send(fd.get(), tc.greeting.data(), tc.greeting.size(), MSG_NOSIGNAL);
      char buf[4096];
      // Until the client hangs up (bounded by the client's own limit).
      while (::recv(fd.get(), buf, sizeof buf, 0) > 0) {
      }
    });
    const auto started = std::chrono::steady_clock::now();
    auto conn = DialTLS(server.hostport(), *tls, seconds(10), milliseconds(300));
    const auto took = std::chrono::steady_clock::now() - started;
    peer.join();
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().text(), tc.want);
    EXPECT_LT(took, seconds(5));
  }
}

TEST(ConnTest, CloseMakesLaterCallsFail) {
  auto [conn, conn_fd, peer] = NewPair();
  conn->Close();
  auto read = conn->ReadLine(seconds(1));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().text(), "use of closed connection");
  char byte;
  EXPECT_EQ(::recv(peer.get(), &byte, 1, 0), 0) << "the peer must see the end of the stream";
}

// Over TCP: a reset from the peer, seen by a read and by a write.
TEST(ConnTest, PeerResetIsAFailure) {
  for (const bool readFirst : {true, false}) {
    SCOPED_TRACE(readFirst ? "read" : "write");
    Listener server;
    auto conn = Dial(server.hostport(), seconds(10));
    ASSERT_TRUE(conn) << conn.error().text();
    UniqueFd peer = server.accept();
    // An abortive close: SO_LINGER with zero time sends RST instead of FIN.
    const linger abort{.l_onoff = 1, .l_linger = 0};
    ::setsockopt(peer.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    peer.reset();
    Status s = readFirst ? DropValue((*conn)->ReadLine(seconds(10)))
                         : (*conn)->Write(std::string(1 << 20, 'x'), seconds(10));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(),
              readFirst ? "read: connection reset by peer" : "write: connection reset by peer");
  }
}

TEST(ConnTest, DialFailures) {
  Listener not_listening(/*backlog=*/-1);  // bound, so nobody else takes the port
  const std::string refused = not_listening.hostport();
  const struct {
    std::string hostport;
    std::string want;
  } cases[] = {
      {refused, "dial tcp " + refused + ": connection refused"},
      {"", "dial tcp: missing address"},
      {"127.0.0.1", "dial tcp: address 127.0.0.1: missing port in address"},
      {"::1:25", "dial tcp: address ::1:25: too many colons in address"},
      {"[::1:25", "dial tcp: address [::1:25: missing ']' in address"},
      {"[::1]", "dial tcp: address [::1]: missing port in address"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.hostport);
    auto conn = Dial(tc.hostport, seconds(10));
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().text(), tc.want);
  }
}

// A listener whose accept queue is full drops new SYNs, so the connection
// attempt hangs until its limit.
TEST(ConnTest, DialTimesOut) {
  Listener server(/*backlog=*/0);
  std::vector<UniqueFd> fillers;
  for (int i = 0; i < 2; ++i) {
    fillers.emplace_back(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    sockaddr_in addr{.sin_family = AF_INET,
                     .sin_port = htons(server.port),
                     .sin_addr = {htonl(INADDR_LOOPBACK)},
                     .sin_zero = {}};
    ::connect(fillers.back().get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  auto conn = Dial(server.hostport(), milliseconds(200));
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().text(), "dial tcp " + server.hostport() + ": timed out after 200ms");
}

TEST(ConnTest, SplitHostPort) {
  const struct {
    std::string in, host, port;
  } cases[] = {
      {"mail.example.com:587", "mail.example.com", "587"},
      {"127.0.0.1:25", "127.0.0.1", "25"},
      {"[::1]:465", "::1", "465"},
      {":25", "", "25"},
  };
  for (const auto& tc : cases) {
    auto hp = SplitHostPort(tc.in);
    ASSERT_TRUE(hp) << hp.error().text();
    EXPECT_EQ(hp->host, tc.host);
    EXPECT_EQ(hp->port, tc.port);
  }
}

TEST(ConnTest, DialByNameReachesTheServer) {
  Listener server;
  auto conn = Dial("localhost:" + std::to_string(server.port), seconds(10));
  ASSERT_TRUE(conn) << conn.error().text();
  UniqueFd peer = server.accept();
  send(peer, "220 localhost ready\r\n");
  auto line = (*conn)->ReadLine(seconds(10));
  ASSERT_TRUE(line) << line.error().text();
  EXPECT_EQ(*line, "220 localhost ready\r");
  EXPECT_FALSE((*conn)->IsTLS());
}

// Bytes in plain text after the reply to STARTTLS could be replies forged by
// someone on the path; read after the handshake they would pass as
// encrypted. StartTLS refuses when any wait unread, in our buffer or still in
// the socket. The last case is the control: with nothing pending the
// handshake starts (and times out, as the peer never answers).
TEST(ConnTest, StartTLSRefusesPendingPlainText) {
  Config config;
  config.Host = "localhost";
  auto tls = genTLSClientConfig(config);
  ASSERT_TRUE(tls->status());
  const std::string refused =
      "tls: refusing the handshake: plain-text data arrived before it (possible injection)";
  const struct {
    std::string name;
    std::string with_reply;   // sent together with the 220 reply
    std::string after_reply;  // sent once the reply was read
    std::string want;
  } cases[] = {
      {"in our buffer", "250 AUTH PLAIN\r\n", "", refused},
      {"waiting in the socket", "", "250 AUTH PLAIN\r\n", refused},
      {"nothing pending", "", "", "tls handshake: timed out after 200ms"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto [conn, conn_fd, peer] = NewPair();
    send(peer, "220 Ready to start TLS\r\n" + tc.with_reply);
    auto reply = conn->ReadLine(seconds(10));
    ASSERT_TRUE(reply) << reply.error().text();
    EXPECT_EQ(*reply, "220 Ready to start TLS\r");
    if (!tc.after_reply.empty()) send(peer, tc.after_reply);
    Status s = conn->StartTLS(*tls, milliseconds(200));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), tc.want);
    EXPECT_FALSE(conn->IsTLS());
    // What the peer got: nothing after a refusal, a ClientHello otherwise.
    char first = 0;
    const ssize_t n = ::recv(peer.get(), &first, 1, 0);
    if (tc.want == refused) {
      EXPECT_LE(n, 0);  // the end of the stream, or a reset for unread bytes
    } else {
      EXPECT_EQ(n, 1);
      EXPECT_EQ(first, 0x16) << "a TLS handshake record";
    }
  }
}

}  // namespace
}  // namespace filecourier::smtp
