#include "smtp/tls.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <optional>
#include <set>

#include "smtp/conn.h"
#include "smtp/dialer.h"
#include "tests/certificates.h"
#include "tests/child_process.h"
#include "tests/scoped_env.h"
#include "tests/smtp_server.h"

namespace filecourier::smtp {
namespace {

using fixture::ChildProcess;
using std::chrono::seconds;

constexpr char kOpenSSL[] = "/usr/bin/openssl";

Config ConfigFor(const std::string& host, bool insecure = false) {
  Config config;
  config.Host = host;
  config.InsecureSkipVerify = insecure;
  return config;
}

bool IsTls13(const SSL_CIPHER* c) {
  return std::string_view(SSL_CIPHER_get_version(c)) == "TLSv1.3";
}

// The suites of `ctx` in order: those of TLS 1.3 (`tls13`) or the others.
std::vector<const SSL_CIPHER*> suites(SSL_CTX* ctx, bool tls13) {
  std::vector<const SSL_CIPHER*> list;
  STACK_OF(SSL_CIPHER)* all = SSL_CTX_get_ciphers(ctx);
  for (int i = 0; i < sk_SSL_CIPHER_num(all); ++i) {
    if (IsTls13(sk_SSL_CIPHER_value(all, i)) == tls13) list.push_back(sk_SSL_CIPHER_value(all, i));
  }
  return list;
}

std::vector<std::string> Tls13Suites(SSL_CTX* ctx) {
  std::vector<std::string> names;
  for (const SSL_CIPHER* c : suites(ctx, true)) names.push_back(SSL_CIPHER_get_name(c));
  return names;
}

using SslPtr = std::unique_ptr<SSL, decltype(&SSL_free)>;

// The groups that a ClientHello made with `ctx` offers, in order, as a server
// reads them (OpenSSL has no getter for a context's own list).
std::vector<int> offered_groups(SSL_CTX* ctx) {
  SslPtr client(SSL_new(ctx), SSL_free);
  BIO* from_client = BIO_new(BIO_s_mem());
  SSL_set_bio(client.get(), BIO_new(BIO_s_mem()), from_client);
  SSL_connect(client.get());  // writes the ClientHello, then wants a reply
  char* hello = nullptr;
  const long size = BIO_get_mem_data(from_client, &hello);

  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> server_ctx(SSL_CTX_new(TLS_server_method()),
                                                               SSL_CTX_free);
  SslPtr server(SSL_new(server_ctx.get()), SSL_free);
  SSL_set_bio(server.get(), BIO_new_mem_buf(hello, static_cast<int>(size)), BIO_new(BIO_s_mem()));
  SSL_accept(server.get());  // fails later for want of a certificate; the hello is parsed
  ERR_clear_error();
  std::vector<int> groups(SSL_get1_groups(server.get(), nullptr));
  SSL_get1_groups(server.get(), groups.data());
  return groups;
}

fixture::SmtpServerOptions WithTls(const fixture::CertFiles& cert, bool implicit) {
  fixture::SmtpServerOptions options;
  (implicit ? options.implicit_tls : options.starttls) = cert;
  return options;
}

TEST(TLSClientConfigTest, BuildsTheContext) {
  auto tls = genTLSClientConfig(ConfigFor("mail.example.com"));
  ASSERT_TRUE(tls->status()) << tls->status().error().text();
  SSL_CTX* ctx = tls->ctx();
  EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx), TLS1_2_VERSION);
  EXPECT_EQ(SSL_CTX_get_max_proto_version(ctx), 0) << "no maximum";

  std::vector<uint16_t> tls12;
  for (const SSL_CIPHER* c : suites(ctx, false)) tls12.push_back(SSL_CIPHER_get_protocol_id(c));
  EXPECT_EQ(tls12, (std::vector<uint16_t>{0xC02C, 0xC030, 0xC02B, 0xC02F}));
  // TLS 1.3 keeps the library's suites.
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> plain(SSL_CTX_new(TLS_client_method()),
                                                          SSL_CTX_free);
  EXPECT_EQ(Tls13Suites(ctx), Tls13Suites(plain.get()));
  EXPECT_FALSE(Tls13Suites(ctx).empty());

  EXPECT_EQ(offered_groups(ctx),
            (std::vector<int>{NID_secp521r1, NID_secp384r1, NID_X9_62_prime256v1}));

  EXPECT_NE(SSL_CTX_get_options(ctx) & SSL_OP_CIPHER_SERVER_PREFERENCE, 0u);
}

// What the certificate is checked against, for each kind of Host.
TEST(TLSClientConfigTest, ChecksTheCertificateAgainstHost) {
  const struct {
    std::string host;
    bool insecure;
    int verify_mode;
    std::string checked_name, checked_ip;
  } cases[] = {
      {"mail.example.com", false, SSL_VERIFY_PEER, "mail.example.com", ""},
      {"127.0.0.1", false, SSL_VERIFY_PEER, "", "127.0.0.1"},
      {"::1", false, SSL_VERIFY_PEER, "", "0:0:0:0:0:0:0:1"},
      {"[::1]", false, SSL_VERIFY_PEER, "", "0:0:0:0:0:0:0:1"},
      {"mail.example.com", true, SSL_VERIFY_NONE, "", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.host + (tc.insecure ? " insecure" : ""));
    auto tls = genTLSClientConfig(ConfigFor(tc.host, tc.insecure));
    ASSERT_TRUE(tls->status());
    EXPECT_EQ(tls->server_name(), tc.host);
    EXPECT_EQ(SSL_CTX_get_verify_mode(tls->ctx()), tc.verify_mode);
    X509_VERIFY_PARAM* param = SSL_CTX_get0_param(tls->ctx());
    const char* name = X509_VERIFY_PARAM_get0_host(param, 0);
    EXPECT_EQ(name != nullptr ? name : "", tc.checked_name);
    char* ip = X509_VERIFY_PARAM_get1_ip_asc(param);
    EXPECT_EQ(ip != nullptr ? ip : "", tc.checked_ip);
    OPENSSL_free(ip);
  }
}

// The settings are made from the Config as it is at the call and keep
// nothing of it: a later change reaches only settings made afterwards.
TEST(TLSClientConfigTest, MadeFromTheSettingsAtTheCall) {
  Config config = ConfigFor("first.example");
  auto first = genTLSClientConfig(config);
  config.Host = "second.example";
  config.InsecureSkipVerify = true;
  EXPECT_EQ(first->server_name(), "first.example");
  EXPECT_FALSE(first->insecure_skip_verify());
  auto second = genTLSClientConfig(config);
  EXPECT_NE(second, first);
  EXPECT_EQ(second->server_name(), "second.example");
  EXPECT_TRUE(second->insecure_skip_verify());
}

// Implicit TLS to a real server whose certificate is for localhost and
// 127.0.0.1, signed by a throwaway CA.
TEST(TLSDialTest, CertificateChecks) {
  auto ca = fixture::TestCA::Create();
  ASSERT_TRUE(ca) << ca.error().text();
  auto other_ca = fixture::TestCA::Create();
  ASSERT_TRUE(other_ca) << other_ca.error().text();
  auto cert = ca->Issue("server", {"localhost", "127.0.0.1"});
  ASSERT_TRUE(cert) << cert.error().text();
  auto server = fixture::SmtpServer::Start(WithTls(*cert, /*implicit=*/true));
  ASSERT_TRUE(server) << server.error().text();

  const struct {
    std::string host;
    bool insecure;
    const fixture::TestCA* trusted;
    std::string want;  // empty: the greeting arrives encrypted
  } cases[] = {
      {"localhost", false, &*ca, ""},
      {"127.0.0.1", false, &*ca, ""},
      {"other.example", false, &*ca, "tls: certificate verify failed: hostname mismatch"},
      {"127.0.0.2", false, &*ca, "tls: certificate verify failed: IP address mismatch"},
      {"localhost", false, &*other_ca,
       "tls: certificate verify failed: unable to get local issuer certificate"},
      {"other.example", true, &*other_ca, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.host + (tc.insecure ? " insecure" : "") +
                 (tc.trusted == &*ca ? "" : " other CA"));
    fixture::ScopedEnv trust("SSL_CERT_FILE", tc.trusted->ca_file());
    auto tls = genTLSClientConfig(ConfigFor(tc.host, tc.insecure));
    auto conn = DialTLS(server->hostport(), *tls, seconds(10), seconds(10));
    if (!tc.want.empty()) {
      ASSERT_FALSE(conn);
      EXPECT_EQ(conn.error().text(), tc.want);
      continue;
    }
    ASSERT_TRUE(conn) << conn.error().text();
    EXPECT_TRUE((*conn)->IsTLS());
    auto greeting = (*conn)->ReadLine(seconds(10));
    ASSERT_TRUE(greeting) << greeting.error().text();
    EXPECT_TRUE(greeting->starts_with("220 ")) << *greeting;
  }
}

// Reads one reply, possibly of several lines; returns its last line.
std::string ReadReply(Conn& conn) {
  for (;;) {
    auto line = conn.ReadLine(seconds(10));
    if (!line) return line.error().text();
    if (line->size() < 4 || (*line)[3] != '-') return *line;
  }
}

// A whole transaction over STARTTLS with a large message, written in one
// piece: what the server stored must be what was sent.
TEST(TLSDialTest, StartTLSCarriesAMessage) {
  auto ca = fixture::TestCA::Create();
  ASSERT_TRUE(ca) << ca.error().text();
  auto cert = ca->Issue("server", {"localhost"});
  ASSERT_TRUE(cert) << cert.error().text();
  auto server = fixture::SmtpServer::Start(WithTls(*cert, /*implicit=*/false));
  ASSERT_TRUE(server) << server.error().text();
  fixture::ScopedEnv trust("SSL_CERT_FILE", ca->ca_file());
  auto tls = genTLSClientConfig(ConfigFor("localhost"));

  auto conn = Dial(server->hostport(), seconds(10));
  ASSERT_TRUE(conn) << conn.error().text();
  Conn& c = **conn;
  std::string body;
  for (int i = 0; body.size() < (1 << 20); ++i)
    body += "Line " + std::to_string(i) + std::string(70, '=') + "\r\n";
  std::vector<std::string> replies;
  const auto command = [&](const std::string& line) {
    ASSERT_TRUE(c.Write(line, seconds(10)));
    replies.push_back(ReadReply(c).substr(0, 3));
  };
  replies.push_back(ReadReply(c).substr(0, 3));
  command("EHLO localhost\r\n");
  command("STARTTLS\r\n");
  Status upgraded = c.StartTLS(*tls, seconds(10));
  ASSERT_TRUE(upgraded) << upgraded.error().text();
  EXPECT_TRUE(c.IsTLS());
  command("EHLO localhost\r\n");
  command("AUTH PLAIN AHVzZXIAc2VjcmV0\r\n");
  command("MAIL FROM:<from@example.com> BODY=8BITMIME\r\n");
  command("RCPT TO:<to@example.com>\r\n");
  command("DATA\r\n");
  command(body + ".\r\n");
  command("QUIT\r\n");
  EXPECT_EQ(replies, (std::vector<std::string>{"220", "250", "220", "250", "235", "250", "250",
                                               "354", "250", "221"}));

  auto messages = server->Messages();
  ASSERT_TRUE(messages) << messages.error().text();
  ASSERT_EQ(messages->size(), 1u) << server->Log();
  const fixture::ReceivedMessage& m = messages->front();
  EXPECT_EQ(m.mail_from, "from@example.com");
  EXPECT_EQ(m.mail_options, std::vector<std::string>{"BODY=8BITMIME"});
  EXPECT_EQ(m.rcpt_tos, std::vector<std::string>{"to@example.com"});
  EXPECT_EQ(m.login, "user");
  EXPECT_EQ(m.mechanism, "PLAIN");
  EXPECT_TRUE(m.tls.starts_with("TLSv1.")) << m.tls;
  EXPECT_TRUE(m.data == body) << "stored " << m.data.size() << " bytes, sent " << body.size();
}

// Tests against `openssl s_server` with an RSA certificate for localhost.
class TLSHandshakeTest : public ::testing::Test {
 protected:
  struct TestServer {
    ChildProcess process;
    std::string hostport;
  };

  void SetUp() override {
    auto ca = fixture::TestCA::Create();
    ASSERT_TRUE(ca) << ca.error().text();
    auto cert = ca->Issue("rsa", {"localhost"}, fixture::KeyType::kRSA);
    ASSERT_TRUE(cert) << cert.error().text();
    ca_.emplace(std::move(*ca));
    cert_ = *cert;
  }

  // Starts s_server with `args` added; reads its ACCEPT line.
  Result<TestServer> StartServer(std::vector<std::string> args) const {
    std::vector<std::string> argv = {kOpenSSL, "s_server", "-accept", "127.0.0.1:0",
                                     "-cert",  cert_.cert, "-key",    cert_.key};
    argv.insert(argv.end(), args.begin(), args.end());
    auto process = ChildProcess::Start(argv);
    if (!process) return FailureOf(process);
    for (;;) {
      auto line = process->ReadLine(seconds(10));
      if (!line) return FailureOf(line);
      if (line->starts_with("ACCEPT ")) return TestServer{std::move(*process), line->substr(7)};
    }
  }

  std::optional<fixture::TestCA> ca_;
  fixture::CertFiles cert_;
  // Skips the certificate check, so that only the handshake's parameters count.
  std::shared_ptr<TLSClientConfig> tls_ =
      genTLSClientConfig(ConfigFor("localhost", /*insecure=*/true));
};

// Each server accepts only what the row names. `openssl s_client` with its
// defaults reaches every one of them (the control); our client must reach
// only those that fit our settings.
TEST_F(TLSHandshakeTest, HandshakeParameters) {
  const std::string refused = "tls handshake: sslv3 alert handshake failure";
  const struct {
    std::string name;
    std::vector<std::string> server;
    std::string want;  // empty: our handshake succeeds
  } cases[] = {
      {"TLS 1.2, CHACHA20 only", {"-tls1_2", "-cipher", "ECDHE-RSA-CHACHA20-POLY1305"}, refused},
      {"TLS 1.2, RSA key exchange only", {"-tls1_2", "-cipher", "AES256-GCM-SHA384"}, refused},
      {"TLS 1.2, X25519 only", {"-tls1_2", "-groups", "X25519"}, refused},
      {"TLS 1.3, X25519 only", {"-tls1_3", "-groups", "X25519"}, refused},
      {"TLS 1.2, AES-128-GCM only", {"-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256"}, ""},
      {"TLS 1.3, P-256 only", {"-tls1_3", "-groups", "P-256"}, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto server = StartServer(tc.server);
    ASSERT_TRUE(server) << server.error().text();

    auto client =
        ChildProcess::Start({kOpenSSL, "s_client", "-brief", "-connect", server->hostport});
    ASSERT_TRUE(client) << client.error().text();
    client->CloseStdin();
    auto output = client->ReadAll(seconds(10));
    ASSERT_TRUE(output) << output.error().text();
    EXPECT_EQ(client->Wait(seconds(10)).value_or(-1), 0) << *output;
    EXPECT_NE(output->find("CONNECTION ESTABLISHED"), std::string::npos) << *output;

    auto conn = DialTLS(server->hostport, *tls_, seconds(10), seconds(10));
    if (tc.want.empty()) {
      EXPECT_TRUE(conn) << conn.error().text();
    } else {
      ASSERT_FALSE(conn);
      EXPECT_EQ(conn.error().text(), tc.want);
    }
  }
}

// A TLS peer that goes away: reads and writes fail with a text, and a write
// raises no SIGPIPE (this test binary does not ignore it).
TEST_F(TLSHandshakeTest, ServerGoneIsAFailure) {
  for (const bool read_first : {true, false}) {
    SCOPED_TRACE(read_first ? "read" : "write");
    auto server = StartServer({});
    ASSERT_TRUE(server) << server.error().text();
    auto conn = DialTLS(server->hostport, *tls_, seconds(10), seconds(10));
    ASSERT_TRUE(conn) << conn.error().text();
    server->process.Stop();
    Status s;
    if (read_first) {
      auto line = (*conn)->ReadLine(seconds(10));
      if (!line) s = FailureOf(line);
    } else {
      // The first writes may still be taken by the kernel; a later one fails.
      for (int i = 0; i < 100 && s; ++i)
        s = (*conn)->Write(std::string(64 << 10, 'x'), seconds(10));
    }
    ASSERT_FALSE(s);
    // A reset comes instead of the end of the stream when the server closed
    // with our bytes unread.
    const std::string op = read_first ? "read: " : "write: ";
    const std::set<std::string> allowed = {
        op + "connection reset by peer",
        op + (read_first ? "connection closed by the server" : "broken pipe")};
    EXPECT_TRUE(allowed.contains(s.error().text())) << s.error().text();
  }
}

// What our ClientHello offers, as the server saw it: the suites and groups in
// our order, and SNI for a name but not for an address.
TEST_F(TLSHandshakeTest, ClientHelloOnTheWire) {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> plain(SSL_CTX_new(TLS_client_method()),
                                                          SSL_CTX_free);
  std::string suites;
  for (const std::string& s : Tls13Suites(plain.get())) suites += s + ":";
  suites +=
      "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
      "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256";

  for (const std::string host : {"localhost", "127.0.0.1", "[::1]"}) {
    SCOPED_TRACE(host);
    // TLS 1.2 and the server's "-servername" so it reports what SNI it got.
    auto server = StartServer(
        {"-tls1_2", "-servername", "localhost", "-cert2", cert_.cert, "-key2", cert_.key});
    ASSERT_TRUE(server) << server.error().text();
    auto tls = genTLSClientConfig(ConfigFor(host, /*insecure=*/true));
    auto conn = DialTLS(server->hostport, *tls, seconds(10), seconds(10));
    ASSERT_TRUE(conn) << conn.error().text();
    std::vector<std::string> seen;
    for (;;) {
      auto line = server->process.ReadLine(seconds(10));
      ASSERT_TRUE(line) << line.error().text();
      for (const char* prefix :
           {"Hostname in TLS extension:", "Shared ciphers:", "Supported groups:", "CIPHER is"}) {
        if (line->starts_with(prefix)) seen.push_back(*line);
      }
      if (line->starts_with("CIPHER is")) break;
    }
    std::vector<std::string> want = {"Shared ciphers:" + suites,
                                     "Supported groups: secp521r1:secp384r1:secp256r1",
                                     "CIPHER is ECDHE-RSA-AES256-GCM-SHA384"};
    if (host == "localhost") want.insert(want.begin(), "Hostname in TLS extension: \"localhost\"");
    EXPECT_EQ(seen, want);
  }
}

}  // namespace
}  // namespace filecourier::smtp
