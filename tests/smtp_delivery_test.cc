// SendMail through real sockets: Debian's aiosmtpd over plain TCP on
// localhost, STARTTLS and implicit TLS, and our own scripted server for the
// hazards a real server does not stage (resets, stalls, injected bytes).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <re2/re2.h>
#include <sys/mman.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/writer.h"
#include "mime/base64.h"
#include "mime/compose.h"
#include "smtp/client.h"
#include "smtp/client_impl.h"
#include "tests/certificates.h"
#include "tests/fake_smtp_server.h"
#include "tests/scoped_env.h"
#include "tests/smtp_server.h"
#include "text/format.h"

namespace filecourier::smtp {
namespace {

using fixture::FakeSmtpServer;
using fixture::FakeStep;
using fixture::ReadLine;
using fixture::ReadUntil;
using fixture::Reset;
using fixture::Send;

File MemoryFile(const std::string& name, const std::string& content) {
  UniqueFd fd(memfd_create(name.c_str(), 0));
  EXPECT_EQ(write(fd.get(), content.data(), content.size()), static_cast<ssize_t>(content.size()));
  lseek(fd.get(), 0, SEEK_SET);
  return File(std::move(fd), name);
}

mime::Mail TestMail() {
  mime::Mail m;
  m.From = "from@example.com";
  m.To = {"to@example.com"};
  m.Copy = {"cc@example.com"};
  m.BlindCopy = {"bcc@example.com"};
  m.Subject = "Report";
  m.Body = "Hello\n.a line that starts with a dot\n";
  return m;
}

// Sends TestMail with an attachment of `size` bytes; returns the result and
// checks that no log line holds the password.
std::string SendTestMail(Config& config, const Limits& limits = {}, size_t size = 200 * 1024) {
  StringWriter log_text;
  log::Logger logger(log_text, log::LevelDebug);
  client c(config, &logger, NewNetDialer(), limits);
  std::vector<File> files;
  files.push_back(MemoryFile("big.bin", std::string(size, 'x')));
  Status s = c.SendMail(TestMail(), files);
  EXPECT_EQ(log_text.text().find(config.Password), std::string::npos) << log_text.text();
  EXPECT_EQ(log_text.text().find(mime::EncodeBase64(config.Password)), std::string::npos);
  return s ? "ok" : s.error().text();
}

struct DeliveryCase {
  std::string name, host, mechanism;
  bool starttls, ssl;
};

// Sends TestMail to a real server on `server_host` as `c` says, with `cert`
// for TLS; checks what the server received.
void DeliverTo(const std::string& server_host, const DeliveryCase& c,
               const fixture::CertFiles& cert) {
  SCOPED_TRACE(c.name);
  const std::string attachment_line = mime::EncodeBase64(std::string(57, 'x'));
  fixture::SmtpServerOptions options;
  options.host = server_host;
  if (c.starttls) options.starttls = cert;
  if (c.ssl) options.implicit_tls = cert;
  options.exclude_mechanisms = {c.mechanism == "PLAIN" ? "LOGIN" : "PLAIN"};
  auto server = fixture::SmtpServer::Start(options);
  ASSERT_TRUE(server) << server.error().text();
  Config config;
  config.Host = c.host;
  config.Port = server->port();
  config.TLS = c.starttls;
  config.SSL = c.ssl;
  config.Username = "user";
  config.Password = "secret";
  EXPECT_EQ("ok", SendTestMail(config)) << server->Log();

  auto messages = server->Messages();
  ASSERT_TRUE(messages) << messages.error().text();
  ASSERT_EQ(messages->size(), 1u) << server->Log();
  const fixture::ReceivedMessage& m = messages->front();
  std::string rcpts;
  for (const std::string& r : m.rcpt_tos) rcpts += r + " ";
  const std::string& data = m.data;
  // aiosmtpd lists SIZE: the declared size is the size of the message.
  const std::vector<std::string> declared = {"BODY=8BITMIME",
                                             "SIZE=" + std::to_string(m.data.size())};
  EXPECT_EQ(text::Sprintf("%s %s %s tls=%v BODY=8BITMIME SIZE=%v rcpt %s| %v %v %v %v", m.mail_from,
                          m.login, m.mechanism, !m.tls.empty(), m.mail_options == declared, rcpts,
                          data.starts_with("Date: "), data.contains("\r\nSubject: Report\r\n"),
                          data.contains("\r\n.a line that starts with a dot\r\n"),
                          data.contains("\r\n" + attachment_line + "\r\n")),
            text::Sprintf("from@example.com user %s tls=%v BODY=8BITMIME SIZE=true "
                          "rcpt to@example.com cc@example.com bcc@example.com | "
                          "true true true true",
                          c.mechanism, c.starttls || c.ssl));
}

TEST(SmtpDeliveryTest, RealServerPlainStartTLSAndImplicitTLS) {
  auto ca = fixture::TestCA::Create();
  ASSERT_TRUE(ca) << ca.error().text();
  auto cert = ca->Issue("server", {"localhost", "127.0.0.1"});
  ASSERT_TRUE(cert) << cert.error().text();
  fixture::ScopedEnv trust("SSL_CERT_FILE", ca->ca_file());
  const DeliveryCase cases[] = {
      {"plain on localhost, PLAIN", "localhost", "PLAIN", false, false},
      {"plain on 127.0.0.1, LOGIN", "127.0.0.1", "LOGIN", false, false},
      {"STARTTLS, PLAIN", "localhost", "PLAIN", true, false},
      {"STARTTLS, LOGIN", "localhost", "LOGIN", true, false},
      {"implicit TLS, PLAIN", "localhost", "PLAIN", false, true},
      {"implicit TLS, LOGIN", "127.0.0.1", "LOGIN", false, true},
  };
  for (const auto& c : cases) DeliverTo("127.0.0.1", c, *cert);
}

// The IPv6 loopback, bare or in brackets, in all three modes: the address
// is formed with brackets, counts as local for credentials over a plain
// connection, and over TLS the certificate must name the address (no SNI).
TEST(SmtpDeliveryTest, RealServerOnIPv6Loopback) {
  UniqueFd probe(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in6 loopback{};
  loopback.sin6_family = AF_INET6;
  loopback.sin6_addr = in6addr_loopback;
  if (!probe.valid() ||
      ::bind(probe.get(), reinterpret_cast<sockaddr*>(&loopback), sizeof loopback) != 0) {
    GTEST_SKIP() << "this machine has no IPv6 loopback (::1)";
  }
  auto ca = fixture::TestCA::Create();
  ASSERT_TRUE(ca) << ca.error().text();
  auto cert = ca->Issue("server", {"::1"});
  ASSERT_TRUE(cert) << cert.error().text();
  fixture::ScopedEnv trust("SSL_CERT_FILE", ca->ca_file());
  const DeliveryCase cases[] = {
      {"plain, bare", "::1", "PLAIN", false, false},
      {"plain, brackets", "[::1]", "LOGIN", false, false},
      {"STARTTLS, bare", "::1", "LOGIN", true, false},
      {"STARTTLS, brackets", "[::1]", "PLAIN", true, false},
      {"implicit TLS, bare", "::1", "PLAIN", false, true},
      {"implicit TLS, brackets", "[::1]", "LOGIN", false, true},
  };
  for (const auto& c : cases) DeliverTo("::1", c, *cert);
}

TEST(SmtpDeliveryTest, CertificateForAnotherName) {
  auto ca = fixture::TestCA::Create();
  ASSERT_TRUE(ca) << ca.error().text();
  auto cert = ca->Issue("other", {"mail.example.net"});
  ASSERT_TRUE(cert) << cert.error().text();
  fixture::ScopedEnv trust("SSL_CERT_FILE", ca->ca_file());
  const struct {
    bool ssl, insecure;
    std::string want;
  } cases[] = {
      {true, false, "TLS dial error: tls: certificate verify failed: hostname mismatch"},
      {false, false,
       "SMTP error (during STARTTLS): tls: certificate verify failed: hostname mismatch"},
      {true, true, "ok"},
      {false, true, "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(text::Sprintf("ssl=%v insecure=%v", c.ssl, c.insecure));
    fixture::SmtpServerOptions options;
    (c.ssl ? options.implicit_tls : options.starttls) = *cert;
    auto server = fixture::SmtpServer::Start(options);
    ASSERT_TRUE(server) << server.error().text();
    Config config;
    config.Host = "localhost";
    config.Port = server->port();
    config.SSL = c.ssl;
    config.TLS = !c.ssl;
    config.InsecureSkipVerify = c.insecure;
    config.Username = "user";
    config.Password = "secret";
    EXPECT_EQ(c.want, SendTestMail(config));
    auto messages = server->Messages();
    ASSERT_TRUE(messages) << messages.error().text();
    EXPECT_EQ(messages->size(), c.want == "ok" ? 1u : 0u);
  }
}

Config FakeServerConfig(const FakeSmtpServer& server) {
  Config config;
  config.Host = "127.0.0.1";
  config.Port = server.port();
  config.Username = "user";
  config.Password = "secret";
  return config;
}

// The dialogue up to the reply to DATA, replies ended by CR LF or LF alone.
std::vector<FakeStep> UpToData(const std::string& eol) {
  std::vector<FakeStep> steps = {Send("220 fake" + eol), ReadLine(),
                                 Send("250-fake" + eol + "250 AUTH PLAIN" + eol), ReadLine(),
                                 Send("235 ok" + eol)};
  for (int i = 0; i < 4; ++i) {  // MAIL, three RCPT
    steps.push_back(ReadLine());
    steps.push_back(Send("250 ok" + eol));
  }
  steps.push_back(ReadLine());
  steps.push_back(Send("354 go" + eol));
  return steps;
}

TEST(SmtpDeliveryTest, RepliesEndedByLFAlone) {
  std::vector<FakeStep> steps = UpToData("\n");
  steps.insert(steps.end(),
               {ReadUntil("\r\n.\r\n"), Send("250 queued\n"), ReadLine(), Send("221 bye\n")});
  FakeSmtpServer server(steps);
  Config config = FakeServerConfig(server);
  EXPECT_EQ("ok", SendTestMail(config));
  EXPECT_TRUE(server.Finish().ends_with("\r\n.\r\nQUIT\r\n"));
}

// A reset in the middle of the data ends the call at once with that step's
// failure; the end-of-data line never leaves. The attachment is far larger
// than the socket buffers, so the reset comes while the data still flows.
TEST(SmtpDeliveryTest, ResetInTheMiddleOfTheData) {
  std::vector<FakeStep> steps = UpToData("\r\n");
  steps.insert(steps.end(), {ReadUntil("eHh4eHh4"), Reset()});
  FakeSmtpServer server(steps);
  Config config = FakeServerConfig(server);
  const auto start = std::chrono::steady_clock::now();
  std::string result = SendTestMail(config, {}, 16 << 20);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(
      result.starts_with("SMTP error (during transmission of attachment \"big.bin\"): write: "))
      << result;
  EXPECT_FALSE(server.Finish().contains("\r\n.\r\n"));
}

// A reply that comes before the end of data (here with the 354) would pass
// for the answer to it, and the real answer, a refusal, for QUIT's: the
// call fails with what the server said, and the end-of-data line never
// leaves.
TEST(SmtpDeliveryTest, ReplyBeforeTheEndOfData) {
  std::vector<FakeStep> steps = UpToData("\r\n");
  steps.back() = Send("354 go\r\n250 queued early\r\n");
  steps.insert(steps.end(), {ReadUntil("\r\n.\r\n"), Send("554 refused after all\r\n")});
  FakeSmtpServer server(steps);
  Config config = FakeServerConfig(server);
  EXPECT_EQ("server replied before the end of the data: 250 queued early", SendTestMail(config));
  EXPECT_FALSE(server.Finish().contains("\r\n.\r\n"));
}

// A server that goes silent costs one limit, not one per closing step.
TEST(SmtpDeliveryTest, StalledServer) {
  FakeSmtpServer server({Send("220 fake\r\n"), ReadLine(), Send("250-fake\r\n250 AUTH PLAIN\r\n"),
                         ReadLine(), Send("235 ok\r\n"), ReadLine(), Send("250 ok\r\n"),
                         ReadLine()});
  Config config = FakeServerConfig(server);
  Limits limits;
  limits.rcpt = std::chrono::milliseconds(300);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ("SMTP error (during rcpt to): read: timed out after 300ms",
            SendTestMail(config, limits));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
  EXPECT_FALSE(server.Finish().contains("QUIT"));
}

// Bytes sent with the reply to STARTTLS could be replies forged before the
// encryption starts; the upgrade fails instead of reading them.
TEST(SmtpDeliveryTest, BytesAfterTheReplyToStartTLS) {
  FakeSmtpServer server({Send("220 fake\r\n"), ReadLine(), Send("250 STARTTLS\r\n"), ReadLine(),
                         Send("220 go ahead\r\n250-injected\r\n250 AUTH PLAIN\r\n")});
  Config config = FakeServerConfig(server);
  config.TLS = true;
  EXPECT_EQ(
      "SMTP error (during STARTTLS): tls: refusing the handshake: plain-text data arrived "
      "before it (possible injection)",
      SendTestMail(config));
  EXPECT_EQ("EHLO localhost\r\nSTARTTLS\r\n", server.Finish());
}

// The SIZE parameter (RFC 1870) is the message's exact size: the bytes sent
// after DATA, with the dot-stuffing taken out and without the end-of-data
// line. Checked over a real socket for each shape of message.
TEST(SmtpDeliveryTest, DeclaredSizeIsTheSizeSent) {
  std::string dots;
  for (int i = 0; i < 3000; ++i) dots += i % 3 == 0 ? ".\n" : "..x\r\n";
  const auto files = [&](std::vector<std::string> contents) {
    std::vector<File> out;
    for (size_t i = 0; i < contents.size(); ++i) {
      out.push_back(MemoryFile(text::Sprintf("f%d \xc3\xa4.bin", i), contents[i]));
    }
    return out;
  };
  std::vector<std::string> many;
  for (size_t n = 0; n < 60; ++n) many.push_back(std::string(n, static_cast<char>('a' + n % 26)));
  many.push_back(dots);
  const struct {
    std::string name, body;
    bool html;
    std::vector<std::string> contents;
  } cases[] = {
      {"headers only", "", false, {}},
      {"text body", ".dot\nline\r\n\xc3\xa9=\t \n" + dots, false, {}},
      {"html body", "<p>Hello</p>\n", true, {}},
      {"a 0-byte file", "", false, {""}},
      {"body and many files", "see the files", false, many},
      {"a large file", "", false, {std::string(300000, '.')}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<FakeStep> steps = {Send("220 fake\r\n"), ReadLine(),
                                   Send("250-fake\r\n250-SIZE 10000000\r\n250 AUTH PLAIN\r\n"),
                                   ReadLine(), Send("235 ok\r\n")};
    mime::Mail mail = TestMail();
    mail.Subject = std::string(1500, 'S');  // sent as encoded words
    mail.To.clear();
    for (int i = 0; i < 40; ++i) {  // a folded To line
      mail.To.push_back(text::Sprintf("recipient-number-%02d@example.com", i));
    }
    mail.Body = c.body;
    mail.BodyIsHTML = c.html;
    // MAIL, then RCPT for To, Copy and BlindCopy.
    for (size_t i = 0; i < 3 + mail.To.size(); ++i) {
      steps.insert(steps.end(), {ReadLine(), Send("250 ok\r\n")});
    }
    steps.insert(steps.end(), {ReadLine(), Send("354 go\r\n"), ReadUntil("\r\n.\r\n"),
                               Send("250 queued\r\n"), ReadLine(), Send("221 bye\r\n")});
    FakeSmtpServer server(steps);
    client sender(FakeServerConfig(server), nullptr, NewNetDialer(), {});
    std::vector<File> attached = files(c.contents);
    ASSERT_TRUE(sender.SendMail(mail, attached));
    const std::string& received = server.Finish();
    std::string declared;
    ASSERT_TRUE(
        RE2::PartialMatch(received, "MAIL FROM:<from@example.com> SIZE=(\\d+)\r\n", &declared))
        << received.substr(0, 300);
    const size_t start = received.find("\r\nDATA\r\n") + 8;
    std::string message = received.substr(start, received.find("\r\n.\r\n") + 2 - start);
    // Dot-stuffing undone: a line that starts with a dot was sent with two.
    RE2::GlobalReplace(&message, "(?m)^\\.\\.", ".");
    EXPECT_EQ(declared, std::to_string(message.size()));
  }
}

// A server's SIZE limit stops an oversize message before MAIL: nothing of it
// is sent, and QUIT ends the session. A limit of 0, or none, means none.
TEST(SmtpDeliveryTest, SizeLimitOfTheServer) {
  const struct {
    std::string size_line, want;
  } cases[] = {
      {"250-SIZE 1000\r\n",
       "SMTP error (during mail from): message of SIZE bytes is larger "
       "than the server's limit of 1000 bytes"},
      {"250-SIZE 0\r\n", "SMTP error (during mail from): 552 too big"},
      {"250-SIZE\r\n", "SMTP error (during mail from): 552 too big"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size_line);
    const bool limited = c.size_line == "250-SIZE 1000\r\n";
    std::vector<FakeStep> steps = {Send("220 fake\r\n"), ReadLine(),
                                   Send("250-fake\r\n" + c.size_line + "250 AUTH PLAIN\r\n"),
                                   ReadLine(), Send("235 ok\r\n")};
    if (!limited) steps.insert(steps.end(), {ReadLine(), Send("552 too big\r\n")});
    steps.insert(steps.end(), {ReadLine(), Send("221 bye\r\n")});
    FakeSmtpServer server(steps);
    client sender(FakeServerConfig(server), nullptr, NewNetDialer(), {});
    std::vector<File> attached;
    attached.push_back(MemoryFile("big.bin", std::string(5000, 'x')));
    const mime::Mail mail = TestMail();
    const auto size = mime::MessageSize(mail, attached);
    ASSERT_TRUE(size);
    Status s = sender.SendMail(mail, attached);
    std::string want = c.want;
    RE2::Replace(&want, "SIZE", std::to_string(*size));
    EXPECT_EQ(s ? "ok" : s.error().text(), want);
    const std::string& received = server.Finish();
    EXPECT_TRUE(received.ends_with("QUIT\r\n")) << received;
    // With a limit, no MAIL at all; without one, MAIL declares the size.
    EXPECT_EQ(received.contains("MAIL FROM"), !limited);
    EXPECT_EQ(received.contains(text::Sprintf(" SIZE=%d\r\n", *size)), !limited);
  }
}

// Two mails over one real connection: the second transaction starts with
// MAIL FROM right after the first one's 250, and one QUIT ends the session.
// The server's refusal of a third leaves the first two accepted.
TEST(SmtpDeliveryTest, MailAfterMailOverOneConnection) {
  std::vector<FakeStep> steps = {Send("220 fake\r\n"), ReadLine(),
                                 Send("250-fake\r\n250-SIZE 100000\r\n250 AUTH PLAIN\r\n"),
                                 ReadLine(), Send("235 ok\r\n")};
  for (int mail = 0; mail < 2; ++mail) {
    for (int i = 0; i < 4; ++i) steps.insert(steps.end(), {ReadLine(), Send("250 ok\r\n")});
    steps.insert(steps.end(),
                 {ReadLine(), Send("354 go\r\n"), ReadUntil("\r\n.\r\n"), Send("250 queued\r\n")});
  }
  steps.insert(steps.end(),
               {ReadLine(), Send("552 mailbox full\r\n"), ReadLine(), Send("221 bye\r\n")});
  FakeSmtpServer server(steps);
  client sender(FakeServerConfig(server), nullptr, NewNetDialer(), {});
  auto session = sender.Open();
  ASSERT_TRUE(session) << session.error().text();
  EXPECT_EQ((*session)->size_limit(), 100000u);
  std::string results;
  for (const char* content : {"first", "second", "third"}) {
    std::vector<File> attached;
    attached.push_back(MemoryFile("a.txt", content));
    Status s = (*session)->Send(TestMail(), attached, {}, [&] { results += "accepted "; });
    results += (s ? std::string("ok") : s.error().text()) + "\n";
  }
  EXPECT_TRUE((*session)->Close());
  EXPECT_EQ(results, "accepted ok\naccepted ok\nSMTP error (during mail from): 552 mailbox full\n");
  // The commands as sent, each message's text cut out.
  std::string commands = server.Finish();
  for (size_t data; (data = commands.find("DATA\r\n")) != std::string::npos;) {
    commands.replace(data, commands.find("\r\n.\r\n", data) + 5 - data, "<message>\r\n");
  }
  RE2::GlobalReplace(&commands, " SIZE=\\d+", " SIZE=N");
  std::string transaction =
      "MAIL FROM:<from@example.com> SIZE=N\r\nRCPT TO:<to@example.com>\r\n"
      "RCPT TO:<cc@example.com>\r\nRCPT TO:<bcc@example.com>\r\n<message>\r\n";
  EXPECT_EQ(commands, "EHLO localhost\r\nAUTH PLAIN AHVzZXIAc2VjcmV0\r\n" + transaction +
                          transaction + "MAIL FROM:<from@example.com> SIZE=N\r\nQUIT\r\n");
}

}  // namespace
}  // namespace filecourier::smtp
