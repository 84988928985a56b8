// SendMail through real sockets: Debian's aiosmtpd over plain TCP on
// localhost, STARTTLS and implicit TLS, and our own scripted server for the
// hazards a real server does not stage (resets, stalls, injected bytes).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/writer.h"
#include "smtp/base64.h"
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

Mail TestMail() {
  Mail m;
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
  EXPECT_EQ(log_text.text().find(EncodeBase64(config.Password)), std::string::npos);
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
  const std::string attachment_line = EncodeBase64(std::string(57, 'x'));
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
  EXPECT_EQ(text::Sprintf("%s %s %s tls=%v BODY=8BITMIME=%v rcpt %s| %v %v %v %v", m.mail_from,
                          m.login, m.mechanism, !m.tls.empty(),
                          m.mail_options == std::vector<std::string>{"BODY=8BITMIME"}, rcpts,
                          data.starts_with("Date: "), data.contains("\r\nSubject: Report\r\n"),
                          data.contains("\r\n.a line that starts with a dot\r\n"),
                          data.contains("\r\n" + attachment_line + "\r\n")),
            text::Sprintf("from@example.com user %s tls=%v BODY=8BITMIME=true "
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

}  // namespace
}  // namespace filecourier::smtp
