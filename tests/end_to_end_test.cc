// The program of this build, started as operators start it: a configuration
// file, a source folder, an SMTP server on 127.0.0.1 (aiosmtpd, or our
// scripted one for failures a real server does not stage). Each test checks
// what the server received and what is left in the folders.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <re2/re2.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "journal/record.h"
#include "mime/base64.h"
#include "tests/app_fixture.h"
#include "tests/certificates.h"
#include "tests/child_process.h"
#include "tests/exim_server.h"
#include "tests/fake_smtp_server.h"
#include "tests/mime_readback.h"
#include "tests/postfix_server.h"
#include "tests/program_fixture.h"
#include "tests/smtp_server.h"
#include "tests/temp_folder.h"
#include "text/format.h"
#include "text/quote.h"

namespace filecourier {
namespace {

using fixture::FakeSmtpServer;
using fixture::FakeStep;
using fixture::kPassword;
using fixture::kUser;
using fixture::ReadLine;
using fixture::ReadUntil;
using fixture::ReceivedMessage;
using fixture::Reset;
using fixture::Send;
using fixture::SmtpServer;
using fixture::SmtpServerOptions;
using nlohmann::json;

// The content of src/a.txt: bytes that are not text, and dots at line starts.
constexpr std::string_view kBinary("\0\xff.\r\n.x\n", 8);
// The envelope of every mail that Config() makes, as Envelope() shows it.
constexpr char kEnvelope[] =
    "from courier@example.org to ops@example.org cc@example.org bcc@example.org BODY=8BITMIME "
    "SIZE=exact "
    "login courier-7f3a";
// Bounds one start of the program; the slowest (10,000 files under the
// sanitizers) takes a few seconds.

using fixture::Outcome;

// The current year in UTC, the child's time zone.
std::string Year() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  return std::to_string(tm.tm_year + 1900);
}

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The pass runs in the child, started in the temporary folder, so the
// configuration names the folders as operators do.
class EndToEndTest : public PassFolderTest {
 protected:
  // A configuration for a server at 127.0.0.1:`port` that sends the files
  // of "src" ending in .txt and keeps them.
  static json Config(uint16_t port) {
    json config = fixture::ProgramConfig(port);
    config["mail"].update({{"copy", json::array({"cc@example.org"})},
                           {"blind_copy", json::array({"bcc@example.org"})},
                           {"subject", "Files"},
                           {"body", ".starts with a dot\nend\n"}});
    return config;
  }

  // Fills "src": two files that match, one that does not, and a folder
  // whose name matches.
  static void PutSources() {
    Put("src/B.txt", "upper\n");
    Put("src/a.txt", std::string(kBinary));
    Put("src/notes.log", "not mine\n");
    ASSERT_EQ(mkdir(At("src/sub.txt").c_str(), 0755), 0);
  }

  // Starts the program with `config` and `args` (plus `env`, "NAME=value"),
  // through `launcher` when given (a command that ends by running its
  // arguments), waits for its end, and checks that no line it wrote holds a
  // credential. Removes its configuration and log file, so that Tree() shows
  // the folders alone.
  static Outcome Run(const json& config, std::vector<std::string> args,
                     std::vector<std::string> env = {},
                     const std::vector<std::string>& launcher = {}) {
    args.insert(args.begin(), FILECOURIER_BINARY);
    args.insert(args.begin(), launcher.begin(), launcher.end());
    args.insert(args.end(), {"-log", "run.log"});
    env.push_back("TZ=UTC0");
    return fixture::RunPass(config, args, {.env = env, .dir = At("")}, "run.log");
  }

  // The debug lines of a pass up to the selection of `names`.
  static std::string Selected(const std::vector<std::string>& names) {
    std::string out =
        "[debug] main.app.initFlags: Command-line arguments: {debug:true version:false "
        "configPath:config.json logPath:run.log}\n"
        "[debug] main.app.run: Searching for source files in folder \"src\"\n";
    for (const std::string& name : names) {
      out += "[debug] main.app.run: Source file \"" + name + "\" matches filter\n";
    }
    return out;
  }

  // The debug lines of the selection of `names`, each in its quoted form.
  static std::string SelectedQuoted(const std::vector<std::string>& names) {
    std::string out = Selected({});
    for (const std::string& name : names) {
      out += text::Sprintf("[debug] main.app.run: Source file %q matches filter\n", name);
    }
    return out;
  }

  // The debug lines of a session from the authentication to DATA; an empty
  // `mechanism` for "auth": ["NONE"].
  static std::string UpToData(const std::string& mechanism) {
    return (mechanism.empty() ? "[debug] smtp.SendMail: Skipping authentication (auth is NONE)\n"
                              : "[debug] smtp.SendMail: Starting authentication\n"
                                "[debug] smtp.MultiAuth.Start: Authenticating using mechanism \"" +
                                    mechanism + "\"\n") +
           "[debug] smtp.SendMail: Sending mail from \"courier@example.org\"\n"
           "[debug] smtp.SendMail: Sending rcpt to \"ops@example.org\"\n"
           "[debug] smtp.SendMail: Sending rcpt to \"cc@example.org\"\n"
           "[debug] smtp.SendMail: Sending rcpt to \"bcc@example.org\"\n"
           "[debug] smtp.SendMail: Sending data\n";
  }

  // The debug lines of a session from the connection to QUIT.
  static std::string Session(const std::string& opening, const std::string& mechanism) {
    return opening + UpToData(mechanism) +
           "[debug] smtp.SendMail: Closing data writer\n"
           "[debug] smtp.SendMail: Sending quit\n";
  }

  // What Summary() shows of the mail of PutSources() and Config().
  static std::string Sent(bool tls) {
    return std::string(kEnvelope) + (tls ? " over TLS" : "") +
           "\nbody .starts with a dot\nend\n\n"
           "B.txt text/plain: upper\n\n"
           "a.txt text/plain: " +
           std::string(kBinary) +
           "\n"
           "defects 0\n";
  }

  // A file name as it is on disk, and the charset that its RFC 2231 form
  // declares, or "" for the quoted form.
  struct DiskName {
    std::string name, charset;
  };

  // Puts a file under each of `names` into "src", runs the program with
  // `config` and `env`, moving the sent files into "sent", and checks: the
  // debug lines, `session` between the selection and the moves, with each
  // name in its quoted form; the files in "sent" under their own names; and
  // the one message that `delivered` returns: all of it ASCII, each
  // disposition in the form that `names` says, and the configured Subject
  // and the names as every reader returns them.
  void ExpectNamesArrive(json config, const std::vector<DiskName>& names,
                         const std::string& session, const std::vector<std::string>& env,
                         const std::function<Result<std::string>()>& delivered);

  // Config() for "auth": ["NONE"]: no account.
  static json NoAuth(json config) {
    config["smtp"].erase("username");
    config["smtp"].erase("password");
    config["smtp"]["auth"] = json::array({"NONE"});
    return config;
  }

  // `config` with a Subject of two- to four-byte characters.
  static json SubjectBeyondASCII(json config) {
    config["mail"]["subject"] =
        "Dateien f\xc3\xbcr K\xc3\xb6ln \xe2\x80\x93 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x93\x8e";
    return config;
  }

  static std::string Plain(uint16_t port, const std::string& host = "127.0.0.1") {
    return text::Sprintf("[debug] smtp.SendMail: Opening unencrypted connection to SMTP host %q\n",
                         host + ":" + std::to_string(port));
  }
};

// Returns the envelope of `m` in one line.
std::string Envelope(const ReceivedMessage& m) {
  std::string out = text::Sprintf("from %s to", m.mail_from);
  for (const std::string& r : m.rcpt_tos) out += " " + r;
  // The declared size shows as "exact" when it is the size received.
  for (const std::string& o : m.mail_options) {
    out += " " + (o == "SIZE=" + std::to_string(m.data.size()) ? "SIZE=exact" : o);
  }
  return out + text::Sprintf(" login %s%s\n", m.login, m.tls.empty() ? "" : " over TLS");
}

// Returns the message `data` as an independent MIME parser (Python's email
// package, under its default policy or under compat32) decodes it:
// "<header>: <value>" for each of `headers` ("<header> absent" when
// missing), "body <text>", one "<name> <type>: <content>" per attachment,
// and "defects <count>".
std::string Parts(const std::string& data, const std::vector<std::string>& headers = {},
                  fixture::MimeReader reader = fixture::MimeReader::kPython) {
  using Kind = fixture::MimeLine::Kind;
  auto lines = fixture::ReadBackMime(data, headers, reader);
  if (!lines) return lines.error().text();
  std::string out;
  for (const fixture::MimeLine& line : *lines) {
    switch (line.kind) {
      case Kind::kHeader: out += line.name + ": " + line.value + "\n"; break;
      case Kind::kNoHeader: out += line.name + " absent\n"; break;
      case Kind::kBody: out += "body " + line.value + "\n"; break;
      case Kind::kAttachment: out += line.name + " " + line.type + ": " + line.value + "\n"; break;
      case Kind::kOther: out += line.value + "\n"; break;
    }
  }
  return out;
}

// Returns the envelope of `m` and its parts as Parts() shows them.
std::string Summary(const ReceivedMessage& m) { return Envelope(m) + Parts(m.data); }

// Returns "<name>: <content>" for each attachment of `data`, in order. A
// pattern fit for contents of one base64 line, where the parser of Summary
// would take many seconds over 10,000 parts.
std::string Attachments(const std::string& data) {
  static const RE2 part(
      "Content-Disposition: attachment; filename=\"([^\"]*)\"\r\n\r\n([A-Za-z0-9+/=]*)\r\n");
  std::string out, name, base64;
  re2::StringPiece rest(data);
  while (RE2::FindAndConsume(&rest, part, &name, &base64)) {
    auto content = mime::DecodeBase64(base64);
    out += name + ": " + (content ? *content : content.error().text()) + "\n";
  }
  return out;
}

// Returns what our scripted server received with the message text after
// DATA shown as "[message]", or as "[message cut off]" when the end of the
// data never came.
std::string Dialogue(const std::string& received) {
  const size_t data = received.find("\r\nDATA\r\n");
  if (data == std::string::npos) return received;
  const size_t start = data + 8, end = received.find("\r\n.\r\n", start);
  return received.substr(0, start) +
         (end == std::string::npos ? "[message cut off]" : "[message]" + received.substr(end + 5));
}

// The parameters of each attachment's disposition line in `message`,
// unfolded. A line ends with CR LF or LF alone (as a Maildir holds it).
std::vector<std::string> Dispositions(const std::string& message) {
  static constexpr std::string_view kField = "\nContent-Disposition: attachment;";
  std::vector<std::string> out;
  for (size_t at = message.find(kField); at != std::string::npos;
       at = message.find(kField, at + 1)) {
    std::string parameters;
    for (size_t i = at + kField.size(); i < message.size(); ++i) {
      const size_t crlf = message.compare(i, 2, "\r\n") == 0 ? 2 : message[i] == '\n' ? 1 : 0;
      if (crlf == 0) {
        parameters += message[i];
        continue;
      }
      const size_t next = i + crlf;
      if (next >= message.size() || (message[next] != ' ' && message[next] != '\t')) break;
      i = next - 1;  // a fold: the line break goes, the space stays
    }
    out.push_back(parameters);
  }
  return out;
}

// Returns `out` with the size in "message of N bytes" shown as N, after
// checking that it is over `limit` and over the base64 of what was sent.
std::string SizeShown(std::string out, size_t limit) {
  uint64_t size = 0;
  if (RE2::PartialMatch(out, "message of (\\d+) bytes", &size)) {
    EXPECT_GT(size, limit * 4 / 3) << out;
  }
  RE2::GlobalReplace(&out, "message of \\d+ bytes", "message of N bytes");
  return out;
}

// Every way of disposing of the sent files, against one server: the mail
// carries B.txt and a.txt, then each is deleted, renamed or moved.
TEST_F(EndToEndTest, DisposalAfterAnAcceptedMail) {
  auto server = SmtpServer::Start({.username = kUser, .password = kPassword});
  ASSERT_TRUE(server) << server.error().text();
  const std::string year = Year();
  const std::string untouched = "src/\nsrc/notes.log=not mine\n\nsrc/sub.txt/\n";
  const std::string a(kBinary);
  const struct {
    std::string name;
    json files;
    std::string lines, tree;  // "{year}" stands for the year
  } cases[] = {
      {"delete wins over move and rename",
       {{"delete_source_files", true},
        {"move_source_files", true},
        {"rename_source_files", true},
        {"destination", "out"},
        {"rename", "x{orig_fileext}"}},
       "[debug] main.app.run: Deleting source file \"B.txt\"\n"
       "[debug] main.app.run: Deleting source file \"a.txt\"\n",
       untouched},
      {"rename in place",
       {{"rename_source_files", true}, {"rename", "{orig_filename}-{year}{orig_fileext}"}},
       "[debug] main.app.run: Renaming source file \"B.txt\" to \"B-{year}.txt\"\n"
       "[debug] main.app.run: Renaming source file \"a.txt\" to \"a-{year}.txt\"\n",
       "src/\nsrc/B-{year}.txt=upper\n\nsrc/a-{year}.txt=" + a +
           "\nsrc/notes.log=not mine\n\nsrc/sub.txt/\n"},
      {"move into a new folder with its parents",
       {{"move_source_files", true}, {"destination", "out/{year}/sent"}},
       "[debug] main.app.run: Moving source file \"B.txt\" to destination \"out/{year}/sent\"\n"
       "[debug] main.app.run: Moving source file \"a.txt\" to destination \"out/{year}/sent\"\n",
       "out/\nout/{year}/\nout/{year}/sent/\nout/{year}/sent/B.txt=upper\n\n"
       "out/{year}/sent/a.txt=" +
           a + "\n" + untouched},
      {"move and rename",
       {{"move_source_files", true},
        {"rename_source_files", true},
        {"destination", "out"},
        {"rename", "{year}_{orig_filename}{orig_fileext}"}},
       "[debug] main.app.run: Moving source file \"B.txt\" to destination \"out\", renaming to "
       "\"{year}_B.txt\"\n"
       "[debug] main.app.run: Moving source file \"a.txt\" to destination \"out\", renaming to "
       "\"{year}_a.txt\"\n",
       "out/\nout/{year}_B.txt=upper\n\nout/{year}_a.txt=" + a + "\n" + untouched},
  };
  size_t sent = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResetFolder();
    PutSources();
    json config = Config(server->port());
    config["files"].update(c.files);
    Outcome run = Run(config, {"-debug"});
    if (Year() != year) GTEST_SKIP() << "the year changed during the test";
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, Selected({"B.txt", "a.txt"}) + Session(Plain(server->port()), "LOGIN") +
                           Replace(c.lines, "{year}", year));
    EXPECT_EQ(run.log_file, run.out);
    EXPECT_EQ(Tree(), Replace(c.tree, "{year}", year));

    auto messages = server->Messages();
    ASSERT_TRUE(messages) << messages.error().text();
    ASSERT_EQ(messages->size(), ++sent) << server->Log();
    EXPECT_EQ(Summary(messages->back()), Sent(false));
  }
}

void EndToEndTest::ExpectNamesArrive(json config, const std::vector<DiskName>& names,
                                     const std::string& session,
                                     const std::vector<std::string>& env,
                                     const std::function<Result<std::string>()>& delivered) {
  std::vector<DiskName> sorted = names;  // the order of listing and of the parts
  std::ranges::sort(sorted, {}, &DiskName::name);
  std::map<std::string, std::string> content;
  for (size_t i = 0; i < names.size(); ++i) {
    content[names[i].name] = "content " + std::to_string(i);
    Put("src/" + names[i].name, content[names[i].name]);
  }
  config["files"].update({{"move_source_files", true}, {"destination", "sent"}});
  Outcome run = Run(config, {"-debug"}, env);
  std::vector<std::string> selected;
  std::string moved, tree = "sent/\n";
  const std::string subject = config["mail"]["subject"].get<std::string>();
  std::string parts =
      "Subject: " + subject + "\nbody " + config["mail"]["body"].get<std::string>() + "\n";
  for (const DiskName& n : sorted) {
    selected.push_back(n.name);
    moved += text::Sprintf("[debug] main.app.run: Moving source file %q to destination \"sent\"\n",
                           n.name);
    tree += "sent/" + n.name + "=" + content[n.name] + "\n";
    parts += n.name + " text/plain: " + content[n.name] + "\n";
  }
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, SelectedQuoted(selected) + session + moved);
  EXPECT_EQ(Tree(), tree + "src/\n");

  auto message = delivered();
  ASSERT_TRUE(message) << message.error().text();
  // Without SMTPUTF8 no header may hold more than ASCII; the parts are
  // base64 and quoted-printable, so no line of the message does.
  EXPECT_TRUE(std::ranges::all_of(*message, [](unsigned char c) { return c < 0x80; }));
  const std::vector<std::string> dispositions = Dispositions(*message);
  ASSERT_EQ(dispositions.size(), sorted.size()) << *message;
  for (size_t i = 0; i < sorted.size(); ++i) {
    const std::string& d = dispositions[i];
    const std::string& charset = sorted[i].charset;
    EXPECT_TRUE(charset.empty() ? d.starts_with(" filename=\"")
                                : d.starts_with(" filename*=" + charset + "''") ||
                                      d.starts_with(" filename*0*=" + charset + "''"))
        << text::Quote(d);
    EXPECT_TRUE(std::ranges::all_of(d, [](unsigned char c) { return c >= 0x20 && c < 0x7f; }))
        << text::Quote(d);
  }
  using fixture::MimeReader;
  EXPECT_EQ(Parts(*message, {"Subject"}), parts + "defects 0\n");
  EXPECT_EQ(Parts(*message, {"Subject"}, MimeReader::kPythonCompat32), parts + "defects 0\n");
  EXPECT_EQ(Parts(*message, {"Subject"}, MimeReader::kGMime), parts);
}

// File names and a Subject beyond ASCII reach the recipient as they are.
// A name of printable ASCII without quotes, backslashes and "=?" goes as a
// quoted string; any other in the RFC 2231 form (Latin-1 declared for a
// name that is not UTF-8), which every reader decodes back to its bytes. The
// log keeps its own escaping, and the files are moved under their own names.
TEST_F(EndToEndTest, AttachmentNamesArriveAsOnDisk) {
  auto server = SmtpServer::Start({.username = kUser, .password = kPassword});
  ASSERT_TRUE(server) << server.error().text();
  // Names of 255 bytes, the longest a folder holds, with every kind of byte
  // the quoted form escapes, quotes, backslashes and what RFC 2231 must
  // escape: as UTF-8, and with a Latin-1 byte.
  const auto mixed = [](const std::string& first) {
    const std::string kinds[] = {first,          "\t",        "\a", "\x1b", "\x7f", "\xc2\x85",
                                 "\xe2\x80\xa8", "\"",        "\\", "\r",   "\n",   " ",
                                 "\xc3\xbc",     "%*';=()<>", "x"};
    std::string name;
    for (size_t i = 0; name.size() + kinds[i % std::size(kinds)].size() <= 251; ++i) {
      name += kinds[i % std::size(kinds)];
    }
    return name + std::string(251 - name.size(), 'y') + ".txt";
  };
  const std::vector<DiskName> names = {
      {"caf\xe9.txt", "iso-8859-1"},
      {"tab\there.txt", "utf-8"},
      {"bell\a.txt", "utf-8"},
      {"esc\x1b[31m.txt", "utf-8"},
      {"del\x7f.txt", "utf-8"},
      {"next\xc2\x85line.txt", "utf-8"},
      {"line\xe2\x80\xa8separator.txt", "utf-8"},
      {mixed("\xe9"), "iso-8859-1"},
      {mixed("\xc3\xa9"), "utf-8"},
      {".hidden.txt", ""},
      {"a=b?c ?= (1).txt", ""},
      {"Gr\xc3\xbc\xc3\x9f"
       "e \"q\" \\x.txt",
       "utf-8"},
      {"\xf0\x9f\x93\x8e report.txt", "utf-8"},
      {"=?UTF-8?B?ZXZpbC5leGU=?=.txt", "utf-8"},
      {"scan =?UTF-8?B?LmV4ZQ==?= x.txt", "utf-8"},
  };
  ExpectNamesArrive(SubjectBeyondASCII(Config(server->port())), names,
                    Session(Plain(server->port()), "LOGIN"), {}, [&]() -> Result<std::string> {
                      auto messages = server->Messages();
                      if (!messages) return FailureOf(messages);
                      if (messages->size() != 1) return Fail(server->Log());
                      return messages->front().data;
                    });
}

// STARTTLS and implicit TLS with a throwaway CA that the program trusts
// through SSL_CERT_FILE (OpenSSL's default verify paths). No disposal is
// configured, so the sent files stay. A CA that is not trusted fails the
// send.
TEST_F(EndToEndTest, TLSWithATrustedCA) {
  auto ca = fixture::TestCA::Create();
  ASSERT_TRUE(ca) << ca.error().text();
  auto cert = ca->Issue("server", {"localhost"});
  ASSERT_TRUE(cert) << cert.error().text();
  const struct {
    std::string name;
    bool implicit;
    std::string mechanism;  // the only one the server offers
    bool trusted;
  } cases[] = {
      {"STARTTLS", false, "PLAIN", true},
      {"implicit TLS", true, "LOGIN", true},
      {"implicit TLS, CA not trusted", true, "LOGIN", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResetFolder();
    PutSources();
    const std::string before = Tree();
    SmtpServerOptions options{.username = kUser, .password = kPassword};
    (c.implicit ? options.implicit_tls : options.starttls) = *cert;
    options.exclude_mechanisms = {c.mechanism == "PLAIN" ? "LOGIN" : "PLAIN"};
    auto server = SmtpServer::Start(options);
    ASSERT_TRUE(server) << server.error().text();
    json config = Config(server->port());
    config["smtp"]["host"] = "localhost";
    config["smtp"][c.implicit ? "ssl" : "tls"] = true;
    Outcome run = Run(config, {"-debug"},
                      {"SSL_CERT_FILE=" + (c.trusted ? ca->ca_file() : ca->dir() + "/none.pem")});

    const std::string opening =
        c.implicit
            ? text::Sprintf("[debug] smtp.SendMail: Opening SSL/TLS connection to SMTP host %q\n",
                            "localhost:" + std::to_string(server->port()))
            : Plain(server->port(), "localhost") +
                  "[debug] smtp.SendMail: Upgrading connection to SMTP host using STARTTLS\n";
    EXPECT_EQ(run.status, 0);
    const std::string refused =
        "[error] Failed to send mail: TLS dial error: tls: certificate verify failed: unable to "
        "get local issuer certificate\n";
    EXPECT_EQ(run.out, Selected({"B.txt", "a.txt"}) +
                           (c.trusted ? Session(opening, c.mechanism) : opening + refused));
    EXPECT_EQ(Tree(), before);
    auto messages = server->Messages();
    ASSERT_TRUE(messages) << messages.error().text();
    ASSERT_EQ(messages->size(), c.trusted ? 1u : 0u) << server->Log();
    if (c.trusted) {
      EXPECT_EQ(Summary(messages->back()), Sent(true));
    }
  }
}

// Each failure leaves every file where it was, logs why, and ends with
// status 0.
TEST_F(EndToEndTest, FailuresLeaveEveryFile) {
  auto real = SmtpServer::Start({.username = kUser, .password = kPassword});
  ASSERT_TRUE(real) << real.error().text();
  const std::string auth = mime::EncodeBase64(std::string(1, '\0') + kUser + '\0' + kPassword);
  // Our scripted server's dialogue up to the reply to the first RCPT.
  const std::vector<FakeStep> to_rcpt = {
      Send("220 fake\r\n"), ReadLine(),         Send("250-fake\r\n250 AUTH PLAIN\r\n"),
      ReadLine(),           Send("235 ok\r\n"), ReadLine(),
      Send("250 ok\r\n"),   ReadLine()};
  std::vector<FakeStep> refuse_rcpt = to_rcpt;
  refuse_rcpt.insert(refuse_rcpt.end(),
                     {Send("550 5.1.1 no such user\r\n"), ReadLine(), Send("221 bye\r\n")});
  std::vector<FakeStep> reset_in_data = to_rcpt;
  reset_in_data.insert(reset_in_data.end(), {Send("250 ok\r\n"), ReadLine(), Send("250 ok\r\n"),
                                             ReadLine(), Send("250 ok\r\n"), ReadLine(),
                                             Send("354 go\r\n"), ReadUntil("eHh4eHh4"), Reset()});
  const struct {
    std::string name;
    std::function<void()> prepare;  // adds to the folder of PutSources
    std::vector<FakeStep> script;   // played by our server; empty: aiosmtpd
    std::string password;
    std::vector<std::string> selected;
    std::string lines;     // after the selection; PORT stands for the port
    std::string dialogue;  // what our server received, as Dialogue() shows it
  } cases[] = {
      {"wrong password",
       [] {},
       {},
       "wrong",
       {"B.txt", "a.txt"},
       "[debug] smtp.SendMail: Opening unencrypted connection to SMTP host \"127.0.0.1:PORT\"\n"
       "[debug] smtp.SendMail: Starting authentication\n"
       "[debug] smtp.MultiAuth.Start: Authenticating using mechanism \"LOGIN\"\n"
       "[error] Failed to send mail: SMTP error (during auth): 535 5.7.8 Authentication "
       "credentials invalid\n",
       ""},
      {"refused recipient",
       [] {},
       refuse_rcpt,
       kPassword,
       {"B.txt", "a.txt"},
       "[debug] smtp.SendMail: Opening unencrypted connection to SMTP host \"127.0.0.1:PORT\"\n"
       "[debug] smtp.SendMail: Starting authentication\n"
       "[debug] smtp.MultiAuth.Start: Authenticating using mechanism \"PLAIN\"\n"
       "[debug] smtp.SendMail: Sending mail from \"courier@example.org\"\n"
       "[debug] smtp.SendMail: Sending rcpt to \"ops@example.org\"\n"
       "[debug] smtp.SendMail: Sending quit\n"
       "[error] Failed to send mail: SMTP error (during rcpt to): 550 5.1.1 no such user\n",
       "EHLO localhost\r\nAUTH PLAIN " + auth +
           "\r\nMAIL FROM:<courier@example.org>\r\n"
           "RCPT TO:<ops@example.org>\r\nQUIT\r\n"},
      // The attachment far outgrows the socket buffers, so the reset comes
      // while the data still flows; the closing steps, which could only
      // fail on the broken connection, are skipped.
      {"reset in the middle of the data",
       [] { Put("src/big.txt", std::string(16 << 20, 'x')); },
       reset_in_data,
       kPassword,
       {"B.txt", "a.txt", "big.txt"},
       "[debug] smtp.SendMail: Opening unencrypted connection to SMTP host \"127.0.0.1:PORT\"\n" +
           UpToData("PLAIN") +
           "[error] Failed to send mail: SMTP error (during transmission of attachment \"big.txt\"): "
           "write: connection reset by peer\n",
       "EHLO localhost\r\nAUTH PLAIN " + auth +
           "\r\nMAIL FROM:<courier@example.org>\r\n"
           "RCPT TO:<ops@example.org>\r\nRCPT TO:<cc@example.org>\r\nRCPT TO:<bcc@example.org>\r\n"
           "DATA\r\n[message cut off]"},
      // The opens stop at the link, before any connection.
      {"a dangling link",
       [] { ASSERT_EQ(symlink("missing", At("src/c.txt").c_str()), 0); },
       {},
       kPassword,
       {"B.txt", "a.txt", "c.txt"},
       "[error] Could not open source file \"c.txt\": No such file or directory\n",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResetFolder();
    PutSources();
    c.prepare();
    const std::string before = Tree();
    std::optional<FakeSmtpServer> fake;
    if (!c.script.empty()) fake.emplace(c.script);
    const uint16_t port = fake ? fake->port() : real->port();
    json config = Config(port);
    config["smtp"]["password"] = c.password;
    config["files"]["delete_source_files"] = true;
    Outcome run = Run(config, {"-debug"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, Selected(c.selected) + Replace(c.lines, "PORT", std::to_string(port)));
    EXPECT_EQ(Tree(), before);
    if (fake) {
      EXPECT_EQ(Dialogue(fake->Finish()), c.dialogue);
    }
  }
  auto messages = real->Messages();
  ASSERT_TRUE(messages) << messages.error().text();
  EXPECT_EQ(messages->size(), 0u) << real->Log();
}

// "auth": ["NONE"] against a relay that trusts its network and offers no
// AUTH: MAIL FROM follows EHLO. A relay that wants authentication after all
// refuses MAIL (530), an ordinary failed send that leaves every file.
// Without "NONE", such a relay is refused as it always was.
TEST_F(EndToEndTest, RelayWithoutAuth) {
  const std::vector<FakeStep> greeting = {Send("220 relay\r\n"), ReadLine(), Send("250 relay\r\n")};
  std::vector<FakeStep> accepts = greeting;
  for (int command = 0; command < 4; ++command) {  // MAIL and three RCPT
    accepts.insert(accepts.end(), {ReadLine(), Send("250 ok\r\n")});
  }
  accepts.insert(accepts.end(), {ReadLine(), Send("354 go\r\n"), ReadUntil("\r\n.\r\n"),
                                 Send("250 queued\r\n"), ReadLine(), Send("221 bye\r\n")});
  std::vector<FakeStep> refuses = greeting;
  refuses.insert(refuses.end(), {ReadLine(), Send("530 5.7.0 Authentication required\r\n"),
                                 ReadLine(), Send("221 bye\r\n")});
  std::vector<FakeStep> quits = greeting;
  quits.insert(quits.end(), {ReadLine(), Send("221 bye\r\n")});
  const std::string sent_from =
      "[debug] smtp.SendMail: Sending mail from \"courier@example.org\"\n";
  const std::string quit = "[debug] smtp.SendMail: Sending quit\n";
  const std::string untouched = "src/\nsrc/notes.log=not mine\n\nsrc/sub.txt/\n";
  const struct {
    std::string name;
    std::vector<FakeStep> script;
    bool none;
    std::string lines;     // after the opening; PORT stands for the port
    std::string dialogue;  // as Dialogue() shows it
    bool sent;
  } cases[] = {
      {"NONE", accepts, true,
       UpToData("") + "[debug] smtp.SendMail: Closing data writer\n" + quit +
           "[debug] main.app.run: Deleting source file \"B.txt\"\n"
           "[debug] main.app.run: Deleting source file \"a.txt\"\n",
       "EHLO localhost\r\nMAIL FROM:<courier@example.org>\r\nRCPT TO:<ops@example.org>\r\n"
       "RCPT TO:<cc@example.org>\r\nRCPT TO:<bcc@example.org>\r\nDATA\r\n[message]QUIT\r\n",
       true},
      {"NONE, and the relay wants authentication", refuses, true,
       "[debug] smtp.SendMail: Skipping authentication (auth is NONE)\n" + sent_from + quit +
           "[error] Failed to send mail: SMTP error (during mail from): 530 5.7.0 Authentication "
           "required\n",
       "EHLO localhost\r\nMAIL FROM:<courier@example.org>\r\nQUIT\r\n", false},
      {"an account, and the relay offers no AUTH", quits, false,
       "[debug] smtp.SendMail: Starting authentication\n"
       "[error] Failed to send mail: SMTP error (during auth): no supported authentication "
       "mechanism (LOGIN PLAIN): the server offers none\n",
       "EHLO localhost\r\nQUIT\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResetFolder();
    PutSources();
    const std::string before = Tree();
    FakeSmtpServer relay(c.script);
    json config = Config(relay.port());
    if (c.none) config = NoAuth(config);
    config["files"]["delete_source_files"] = true;
    Outcome run = Run(config, {"-debug"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, Selected({"B.txt", "a.txt"}) + Plain(relay.port()) + c.lines);
    EXPECT_EQ(Tree(), c.sent ? untouched : before);
    EXPECT_EQ(Dialogue(relay.Finish()), c.dialogue);
  }
}

// A writer that pauses (a scanner saving over a share, a slow upload) leaves
// a half-written file under its final name. With min_age, the pass that
// meets the pause leaves the file, without a warning or a failure; a later
// pass mails it whole.
TEST_F(EndToEndTest, PausedWriterArrivesWhole) {
  auto server = SmtpServer::Start({.username = kUser, .password = kPassword});
  ASSERT_TRUE(server) << server.error().text();
  const std::string first(1024, 'a'), second(1024, 'b');
  json config = Config(server->port());
  // Two seconds, so that even a slow start of the first pass meets the pause.
  config["files"].update({{"min_age", 2}, {"delete_source_files", true}});
  config["exit_status"] = "on_failure";
  UniqueFd writer(
      ::open(At("src/scan.txt").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  ASSERT_TRUE(writer.valid());
  ASSERT_EQ(::write(writer.get(), first.data(), first.size()), ssize_t(first.size()));

  Outcome paused = Run(config, {"-debug"});
  EXPECT_EQ(paused.status, 0);
  EXPECT_TRUE(RE2::GlobalReplace(&paused.out, R"(changed [01] s)", "changed N s")) << paused.out;
  EXPECT_EQ(paused.out,
            Selected({"scan.txt"}) +
                "[debug] main.app.run: Source file \"scan.txt\" last changed N s before "
                "the pass began, less than min_age (2 s); it waits for a later pass\n");
  EXPECT_EQ(Tree(), "src/\nsrc/scan.txt=" + first + "\n");

  ASSERT_EQ(::write(writer.get(), second.data(), second.size()), ssize_t(second.size()));
  writer.reset();
  // The age counts whole seconds, rounded down, from the last change.
  struct stat st {};
  ASSERT_EQ(stat(At("src/scan.txt").c_str(), &st), 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::time(nullptr) < st.st_ctim.tv_sec + 3 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  Outcome later = Run(config, {"-debug"});
  EXPECT_EQ(later.status, 0);
  EXPECT_EQ(later.out, Selected({"scan.txt"}) + Session(Plain(server->port()), "LOGIN") +
                           "[debug] main.app.run: Deleting source file \"scan.txt\"\n");
  EXPECT_EQ(Tree(), "src/\n");
  auto messages = server->Messages();
  ASSERT_TRUE(messages) << messages.error().text();
  ASSERT_EQ(messages->size(), 1u) << server->Log();
  EXPECT_EQ(Parts(messages->back().data), "body .starts with a dot\nend\n\nscan.txt text/plain: " +
                                              first + second + "\ndefects 0\n");
}

// The password kept apart from the configuration: in a file only its owner
// reads, or printed by a command (here cat, found through PATH); and as the
// access token of XOAUTH2 and OAUTHBEARER. No line shows it.
TEST_F(EndToEndTest, PasswordSourcesAndBearerTokens) {
  auto server = SmtpServer::Start({.username = kUser, .password = kPassword, .oauth = true});
  ASSERT_TRUE(server) << server.error().text();
  const struct {
    std::string name;
    json smtp;  // replaces "password"
    std::string mechanism;
  } cases[] = {
      {"password_file", {{"password_file", "secret/pw"}}, "LOGIN"},
      {"password_command", {{"password_command", json::array({"cat", "secret/pw"})}}, "LOGIN"},
      {"XOAUTH2, the token from a command",
       {{"password_command", json::array({"cat", "secret/pw"})},
        {"auth", json::array({"XOAUTH2"})}},
       "XOAUTH2"},
      {"OAUTHBEARER, the token from a file",
       {{"password_file", "secret/pw"}, {"auth", json::array({"XOAUTH2", "OAUTHBEARER"})}},
       "OAUTHBEARER"},
  };
  size_t sent = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResetFolder();
    PutSources();
    ASSERT_EQ(mkdir(At("secret").c_str(), 0700), 0);
    Put("secret/pw", std::string(kPassword) + "\n");
    ASSERT_EQ(chmod(At("secret/pw").c_str(), 0600), 0);
    json config = Config(server->port());
    config["smtp"].erase("password");
    config["smtp"].update(c.smtp);
    Outcome run = Run(config, {"-debug"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, Selected({"B.txt", "a.txt"}) + Session(Plain(server->port()), c.mechanism));
    auto messages = server->Messages();
    ASSERT_TRUE(messages) << messages.error().text();
    ASSERT_EQ(messages->size(), ++sent) << server->Log();
    EXPECT_EQ(messages->back().mechanism, c.mechanism);
    EXPECT_EQ(Summary(messages->back()), Sent(false));
  }
}

// Without "exit_status", every pass ends with 0; with "on_failure", the
// status says whether the pass did its work, whatever it logged: 3 for a
// configuration that failed, a folder that could not be listed, a file that
// could not be opened (also when none fits the open-file limit), a send that
// failed, a sent file left behind; 0 for a pass that finds nothing to send,
// the folder taken by another pass, a QUIT refused after the mail was
// accepted, or a journal whose torn tail was cut off. A dry run counts alike.
TEST_F(EndToEndTest, ExitStatuses) {
  auto server = SmtpServer::Start({.username = kUser, .password = kPassword, .oauth = true});
  ASSERT_TRUE(server) << server.error().text();
  std::optional<UniqueFd> other_pass;  // holds the source folder's lock
  // Our scripted server accepts the mail and then refuses QUIT.
  std::vector<FakeStep> refuse_quit = {Send("220 fake\r\n"), ReadLine(),
                                       Send("250-fake\r\n250 AUTH PLAIN\r\n"), ReadLine(),
                                       Send("235 ok\r\n")};
  for (int command = 0; command < 4; ++command) {  // MAIL and three RCPT
    refuse_quit.insert(refuse_quit.end(), {ReadLine(), Send("250 ok\r\n")});
  }
  refuse_quit.insert(refuse_quit.end(),
                     {ReadLine(), Send("354 go\r\n"), ReadUntil("\r\n.\r\n"),
                      Send("250 accepted\r\n"), ReadLine(), Send("500 5.5.1 not now\r\n")});
  const std::vector<std::string> no_room = {"/bin/sh", "-c", "ulimit -n 30 && exec \"$@\"", "sh"};
  const struct {
    std::string name;
    std::function<void(json&)> prepare;  // the folder and the configuration
    int failed;                          // the status with "on_failure"
    std::string lines;                   // what the pass logs at info level and above
    std::vector<std::string> args = {};
    std::vector<FakeStep> script = {};  // played by our server; empty: aiosmtpd
    std::vector<std::string> launcher = {};
  } cases[] = {
      {"mailed and deleted", [](json& c) { c["files"]["delete_source_files"] = true; }, 0, ""},
      {"nothing to send", [](json& c) { c["files"]["source_regex"] = "\\.pdf$"; }, 0, ""},
      {"another pass works on the folder",
       [&](json&) {
         other_pass.emplace(::open(At("src").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
         ASSERT_EQ(flock(other_pass->get(), LOCK_EX | LOCK_NB), 0);
       },
       0, "[info] Another pass is working on source folder \"src\"; this pass ends\n"},
      {"QUIT refused after the mail was accepted",
       [](json& c) { c["files"]["delete_source_files"] = true; },
       0,
       "[error] smtp.SendMail: SMTP error (during quit): 500 5.5.1 not now\n",
       {},
       refuse_quit},
      {"a torn journal tail cut off",
       [](json& c) {
         ASSERT_EQ(mkdir(At("state").c_str(), 0700), 0);
         struct stat src {};
         ASSERT_EQ(stat(At("src").c_str(), &src), 0);
         Put("state/journal",
             JournalHeader({.dev = src.st_dev, .ino = src.st_ino, .path = "src"}) + "J1 40 0123");
         ASSERT_EQ(chmod(At("state/journal").c_str(), 0600), 0);
         c["files"].update({{"journal", "state/journal"}, {"delete_source_files", true}});
       },
       0,
       "[warning] Journal \"state/journal\" ended in a record torn by a crash during its writing: "
       "record 1, cut short after 10 bytes; cut off\n"},
      {"an unknown key", [](json& c) { c["files"]["delete_source_file"] = true; }, 0,
       "[warning] Unknown configuration key \"files.delete_source_file\": ignored\n"},
      {"the configuration fails",
       [](json& c) {
         c["smtp"].erase("password");
         c["smtp"]["password_command"] = json::array({"/bin/sh", "-c", "echo locked >&2; exit 2"});
       },
       3,
       "[error] Could not get the SMTP password from \"smtp.password_command\": \"/bin/sh\" ended "
       "with status 2; standard error: \"locked\"\n"},
      {"the folder cannot be listed", [](json& c) { c["files"]["source"] = "missing"; }, 3,
       "[error] Could not read source directory: open missing: No such file or directory\n"},
      {"a selected file cannot be opened",
       [](json&) { ASSERT_EQ(symlink("nowhere", At("src/c.txt").c_str()), 0); }, 3,
       "[error] Could not open source file \"c.txt\": No such file or directory\n"},
      {"no file fits the open-file limit",
       [](json&) {},
       3,
       "[error] Open-file limit reached: none of the 2 matching files can be opened; raise the "
       "limit of open files (ulimit -n, LimitNOFILE=)\n",
       {},
       {},
       no_room},
      {"the send fails", [](json& c) { c["smtp"]["password"] = "wrong"; }, 3,
       "[error] Failed to send mail: SMTP error (during auth): 535 5.7.8 Authentication "
       "credentials invalid\n"},
      {"the token is refused",
       [](json& c) {
         c["smtp"]["password"] = "expired-token";
         c["smtp"]["auth"] = json::array({"XOAUTH2"});
       },
       3,
       "[error] Failed to send mail: SMTP error (during auth): 535 5.7.8 Authentication "
       "credentials invalid (the server refused the access token with status "
       "\"invalid_token\")\n"},
      {"a sent file cannot be moved",
       [](json& c) {
         Put("out/B.txt", "taken\n");
         c["files"].update({{"move_source_files", true}, {"destination", "out"}});
       },
       3, "[warning] Error moving source file \"B.txt\"\n"},
      {"a dry run",
       [](json& c) { c["files"]["delete_source_files"] = true; },
       0,
       "[info] Dry run: nothing is sent, deleted, renamed, moved or written\n"
       "[info] Dry run: mail 1 of 1 would carry 2 files, OCTETS octets\n"
       "[info] Dry run: source file \"B.txt\" would be deleted\n"
       "[info] Dry run: source file \"a.txt\" would be deleted\n",
       {"-dry-run"}},
      {"a dry run whose send would fail",
       [](json& c) { c["smtp"]["password"] = "wrong"; },
       3,
       "[info] Dry run: nothing is sent, deleted, renamed, moved or written\n"
       "[error] Failed to send mail: SMTP error (during auth): 535 5.7.8 Authentication "
       "credentials invalid\n",
       {"-dry-run"}},
  };
  // The size of the mail of B.txt and a.txt, as the first pass sent it.
  std::string mail_size;
  for (const auto& c : cases) {
    for (const char* exit_status : {"", "always_zero", "on_failure"}) {
      SCOPED_TRACE(c.name + " " + exit_status);
      ResetFolder();
      PutSources();
      ASSERT_EQ(mkdir(At("out").c_str(), 0755), 0);
      std::optional<FakeSmtpServer> fake;
      if (!c.script.empty()) fake.emplace(c.script);
      json config = Config(fake ? fake->port() : server->port());
      if (*exit_status != '\0') config["exit_status"] = exit_status;
      c.prepare(config);
      Outcome run = Run(config, c.args, {}, c.launcher);
      other_pass.reset();
      EXPECT_EQ(run.status, exit_status == std::string("on_failure") ? c.failed : 0);
      if (mail_size.empty()) {
        auto messages = server->Messages();
        ASSERT_TRUE(messages && !messages->empty());
        mail_size = std::to_string(messages->front().data.size());
      }
      EXPECT_EQ(run.out, Replace(c.lines, "OCTETS", mail_size));
    }
  }
}

// A disposal that could never succeed is refused at start, before anything
// is sent: every pass would otherwise mail the same files again.
TEST_F(EndToEndTest, HalfSetDisposalIsRefusedAtStart) {
  auto server = SmtpServer::Start({.username = kUser, .password = kPassword});
  ASSERT_TRUE(server) << server.error().text();
  const struct {
    json files;
    std::string out;
  } cases[] = {
      {{{"move_source_files", true}},
       "[error] Invalid configuration: \"files.move_source_files\" is on, but "
       "\"files.destination\" is empty\n"},
      {{{"rename_source_files", true}, {"rename", ""}},
       "[error] Invalid configuration: \"files.rename_source_files\" is on, but \"files.rename\" "
       "is empty\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.files.dump());
    ResetFolder();
    PutSources();
    const std::string before = Tree();
    json config = Config(server->port());
    config["files"].update(c.files);
    Outcome run = Run(config, {});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(Tree(), before);
  }
  auto messages = server->Messages();
  ASSERT_TRUE(messages) << messages.error().text();
  EXPECT_EQ(messages->size(), 0u) << server->Log();
}

// Each entry below the temporary folder with its status but the access
// time: "path inode mode links size mtime ctime", one a line.
std::string Stats(const std::string& root) {
  std::set<std::string> entries;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    struct stat st {};
    if (lstat(it->path().c_str(), &st) != 0) continue;
    entries.insert(text::Sprintf("%s %d %d %d %d %d.%d %d.%d",
                                 it->path().lexically_relative(root).string(), st.st_ino,
                                 st.st_mode, st.st_nlink, st.st_size, st.st_mtim.tv_sec,
                                 st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec));
  }
  std::string out;
  for (const std::string& e : entries) out += e + "\n";
  return out;
}

// -dry-run goes as far as a pass goes before MAIL FROM (the server sees
// EHLO, AUTH and QUIT), tells what each mail would carry and what would
// become of each file, counts a file too big for any mail as a failure, and
// changes nothing: every entry keeps its status, and neither the
// destination folder nor the journal appears. The pass after it sends what
// it told, in as many octets.
TEST_F(EndToEndTest, DryRunSendsAndChangesNothing) {
  auto server = SmtpServer::Start({.username = kUser, .password = kPassword});
  ASSERT_TRUE(server) << server.error().text();
  Put("src/B.txt", std::string(1200, 'b'));
  Put("src/a.txt", std::string(1200, 'a'));
  Put("src/big.txt", std::string(3000, 'x'));
  Put("src/notes.log", "not mine\n");
  ASSERT_EQ(mkdir(At("state").c_str(), 0700), 0);
  json config = Config(server->port());
  config["exit_status"] = "on_failure";
  config["files"].update({{"move_source_files", true},
                          {"rename_source_files", true},
                          {"destination", "out/{year}"},
                          {"rename", "{orig_filename}-sent{orig_fileext}"},
                          {"journal", "state/journal"},
                          {"max_mail_size", 3500}});
  const std::string before = Stats(At(""));

  Outcome dry = Run(config, {"-dry-run"});
  EXPECT_EQ(dry.status, 3);
  EXPECT_EQ(Stats(At("")), before);
  static const RE2 command(">> b'([A-Z]+)");
  const std::string log = server->Log();
  std::string commands, verb;
  for (re2::StringPiece rest(log); RE2::FindAndConsume(&rest, command, &verb);) {
    commands += verb + " ";
  }
  EXPECT_EQ(commands, "EHLO AUTH QUIT ") << server->Log();

  Outcome real = Run(config, {});
  EXPECT_EQ(real.status, 3);
  auto messages = server->Messages();
  ASSERT_TRUE(messages) << messages.error().text();
  ASSERT_EQ(messages->size(), 2u) << real.out;
  std::string too_big;
  ASSERT_TRUE(RE2::PartialMatch(real.out, "too big for any mail: (\\d+) octets", &too_big))
      << real.out;
  const std::string warning =
      "[warning] Source file \"big.txt\" is too big for any mail: " + too_big +
      " octets as a mail of its own, over the limit of 3500; it stays in place\n";
  const std::string year = Year();
  EXPECT_EQ(dry.out,
            "[info] Dry run: nothing is sent, deleted, renamed, moved or written\n" + warning +
                text::Sprintf("[info] Dry run: mail 1 of 2 would carry 1 files, %d octets\n",
                              (*messages)[0].data.size()) +
                "[info] Dry run: source file \"B.txt\" would be moved to \"out/" + year +
                "\" and renamed to \"B-sent.txt\"\n" +
                text::Sprintf("[info] Dry run: mail 2 of 2 would carry 1 files, %d octets\n",
                              (*messages)[1].data.size()) +
                "[info] Dry run: source file \"a.txt\" would be moved to \"out/" + year +
                "\" and renamed to \"a-sent.txt\"\n");
  EXPECT_EQ(real.out,
            warning + text::Sprintf("[info] Mail 1 of 2 accepted: 1 files, %d octets\n"
                                    "[info] Mail 2 of 2 accepted: 1 files, %d octets\n",
                                    (*messages)[0].data.size(), (*messages)[1].data.size()));
  EXPECT_EQ(Tree(), "out/\nout/" + year + "/\nout/" + year +
                        "/B-sent.txt=" + std::string(1200, 'b') + "\nout/" + year + "/a-sent.txt=" +
                        std::string(1200, 'a') + "\nsrc/\nsrc/big.txt=" + std::string(3000, 'x') +
                        "\nsrc/notes.log=not mine\n\nstate/\nstate/journal=" +
                        fixture::ReadFile(At("state/journal")).value_or("?") + "\n");
}

// With standard error on a terminal, one progress line shows there while
// the mails go, redrawn in place and erased at the end; standard output and
// the log file get the log lines alone, as they do without a terminal. With
// standard error on a pipe, it gets nothing at all.
TEST_F(EndToEndTest, ProgressOnATerminalOnly) {
  auto server = SmtpServer::Start({.username = kUser, .password = kPassword});
  ASSERT_TRUE(server) << server.error().text();
  json config = Config(server->port());
  config["files"].update({{"delete_source_files", true}, {"max_mail_size", 30 << 20}});
  const std::vector<std::string> args = {FILECOURIER_BINARY, "-log", "run.log"};
  const fixture::ChildOptions options = {.env = {"TZ=UTC0"}, .dir = At("")};
  // The log lines of the two mails from the server's message `first` on.
  const auto accepted = [&](size_t first) {
    auto messages = server->Messages();
    EXPECT_TRUE(messages && messages->size() == first + 2);
    if (!messages || messages->size() != first + 2) return std::string("?");
    return text::Sprintf(
        "[info] Mail 1 of 2 accepted: 1 files, %d octets\n"
        "[info] Mail 2 of 2 accepted: 1 files, %d octets\n",
        (*messages)[first].data.size(), (*messages)[first + 1].data.size());
  };

  // Through a terminal, drained while the program runs.
  int master = -1, terminal = -1;
  ASSERT_EQ(openpty(&master, &terminal, nullptr, nullptr, nullptr), 0);
  UniqueFd master_fd(master), terminal_fd(terminal);
  std::string shown;
  std::atomic<bool> done = false;
  std::thread drain([&] {
    char buf[4096];
    while (!done) {
      pollfd pfd{.fd = master_fd.get(), .events = POLLIN, .revents = 0};
      if (::poll(&pfd, 1, 50) <= 0) continue;
      const ssize_t n = ::read(master_fd.get(), buf, sizeof buf);
      if (n <= 0) break;
      shown.append(buf, static_cast<size_t>(n));
    }
  });
  Put("src/one.txt", std::string(20 << 20, '1'));
  Put("src/two.txt", std::string(20 << 20, '2'));
  fixture::ChildOptions on_terminal = options;
  on_terminal.errors_fd = terminal_fd.get();
  Outcome run = fixture::RunPass(config, args, on_terminal, "run.log");
  // Whatever the program wrote is in the terminal's buffer by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  done = true;
  drain.join();
  EXPECT_EQ(run.status, 0);
  const std::string lines = accepted(0);
  EXPECT_EQ(run.out, lines);
  EXPECT_EQ(run.log_file, lines);

  // Each drawing returns to the line's start and erases what is left of
  // the old one; the last erases the line.
  static const RE2 drawing(
      "[0-9.]+ (B|KiB|MiB) of [0-9.]+ MiB(, [0-9.]+ (B|KiB|MiB|GiB)/s, [0-9:]+ left)?, mail "
      "([12]) of 2\x1b\\[K");
  ASSERT_TRUE(shown.starts_with('\r')) << testing::PrintToString(shown);
  std::set<std::string> mails;
  size_t drawings = 0;
  std::string_view rest(shown);
  rest.remove_prefix(1);
  for (size_t end; (end = rest.find('\r')) != std::string_view::npos; rest.remove_prefix(end + 1)) {
    std::string mail;
    const std::string piece(rest.substr(0, end));
    EXPECT_TRUE(piece == "\x1b[K" ||
                RE2::FullMatch(piece, drawing, nullptr, nullptr, nullptr, &mail))
        << testing::PrintToString(piece);
    if (!mail.empty()) mails.insert(mail);
    drawings += !mail.empty();
  }
  EXPECT_EQ(rest, "\x1b[K") << testing::PrintToString(shown);
  EXPECT_GT(drawings, 1u);
  EXPECT_EQ(mails, (std::set<std::string>{"1", "2"}));

  // On a pipe, shared with standard output: the log lines alone.
  Put("src/one.txt", std::string(20 << 20, '1'));
  Put("src/two.txt", std::string(20 << 20, '2'));
  Outcome piped = fixture::RunPass(config, args, options, "run.log");
  EXPECT_EQ(piped.status, 0);
  EXPECT_EQ(piped.out, accepted(2));
  EXPECT_EQ(piped.log_file, piped.out);
}

// 10,000 files go out in one mail and are all disposed of. The program
// inherits a soft limit of 1,024 open files, a common default, and must
// raise it to hold them all open.
TEST_F(EndToEndTest, TenThousandFilesInOneMail) {
  constexpr int kFiles = 10'000;
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max < kFiles + 100) GTEST_SKIP() << "hard limit of open files: " << limit.rlim_max;
  auto server = SmtpServer::Start({.username = kUser, .password = kPassword});
  ASSERT_TRUE(server) << server.error().text();
  std::string attachments;
  for (int i = 0; i < kFiles; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "f%05d.txt", i);
    Put(std::string("src/") + name, std::to_string(i));
    attachments += text::Sprintf("%s: %d\n", name, i);
  }
  json config = Config(server->port());
  config["files"]["delete_source_files"] = true;

  rlimit lowered = limit;
  lowered.rlim_cur = std::min<rlim_t>(limit.rlim_cur, 1024);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  Outcome run = Run(config, {});
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);

  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "");  // no error or warning
  std::error_code ec;
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(At("src"), ec), {}), 0);
  auto messages = server->Messages();
  ASSERT_TRUE(messages) << messages.error().text();
  ASSERT_EQ(messages->size(), 1u) << server->Log();
  EXPECT_EQ(Envelope(messages->front()) + Attachments(messages->front().data),
            kEnvelope + ("\n" + attachments));
}

// Under a hard limit of 64 open files, which the program cannot raise, 100
// files go out over several passes: each takes the first files that fit, says
// how many wait, and none is lost or sent twice.
TEST_F(EndToEndTest, MoreFilesThanTheProcessMayOpen) {
  constexpr int kFiles = 100;
  auto server = SmtpServer::Start({.username = kUser, .password = kPassword});
  ASSERT_TRUE(server) << server.error().text();
  std::string all;
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = text::Sprintf("f%03d.txt", i);
    Put("src/" + name, std::to_string(i));
    all += text::Sprintf("%s: %d\n", name, i);
  }
  json config = Config(server->port());
  config["files"]["delete_source_files"] = true;
  const std::vector<std::string> limited = {"/bin/sh", "-c", "ulimit -n 64 && exec \"$@\"", "sh"};

  std::string delivered;
  int left = kFiles, passes = 0;
  while (left > 0 && passes < 10) {
    SCOPED_TRACE(passes);
    Outcome run = Run(config, {}, {}, limited);
    ++passes;
    auto messages = server->Messages();
    ASSERT_TRUE(messages) << messages.error().text();
    ASSERT_EQ(messages->size(), static_cast<size_t>(passes)) << server->Log() << run.out;
    const std::string sent = Attachments(messages->back().data);
    left -= static_cast<int>(std::count(sent.begin(), sent.end(), '\n'));
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, left == 0 ? ""
                                 : text::Sprintf("[info] Open-file limit reached: %d matching "
                                                 "files are left for the next pass\n",
                                                 left));
    delivered += sent;
  }
  EXPECT_GT(passes, 1);
  EXPECT_EQ(delivered, all);
  EXPECT_EQ(Tree(), "src/\n");
}

// What the tests against real servers share: root (they run the servers'
// own users), a CA of our own that the program trusts, and the program's
// configuration for one of the server's ports by the name in its
// certificate.
class RealServerTest : public EndToEndTest {
 protected:
  void SetUp() override {
    EndToEndTest::SetUp();
    if (geteuid() != 0) GTEST_SKIP() << "the server instance needs root";
    auto ca = fixture::TestCA::Create();
    ASSERT_TRUE(ca) << ca.error().text();
    ca_.emplace(std::move(*ca));
  }

  // A certificate for "localhost".
  fixture::CertFiles Certificate() {
    auto cert = ca_->Issue("server", {"localhost"});
    EXPECT_TRUE(cert) << cert.error().text();
    return cert ? *cert : fixture::CertFiles{};
  }

  // Config() for the port `port` on localhost, with implicit TLS or STARTTLS.
  static json ServerConfig(uint16_t port, bool implicit) {
    json config = Config(port);
    config["smtp"]["host"] = "localhost";
    config["smtp"][implicit ? "ssl" : "tls"] = true;
    return config;
  }
  std::vector<std::string> TrustOurCA() const { return {"SSL_CERT_FILE=" + ca_->ca_file()}; }

  // Files a server could mangle, in byte order of their names (the order
  // of the attachments): a non-ASCII name, "." lines and lines of 1,500
  // bytes, an empty file, random bytes, quotes and a backslash in a name.
  static std::vector<std::pair<std::string, std::string>> HardSources() {
    std::mt19937_64 random(20261217);
    std::string binary(100000, '\0');
    for (char& c : binary) c = static_cast<char>(random());
    const std::string long_line(1500, 'y');
    return {{"Gr\xc3\xbc\xc3\x9f"
             "e \xe2\x82\xac.pdf",
             "%PDF-1.4\n"},
            {"dots.txt", ".\r\n..two\n.\n" + long_line + "\n." + long_line},
            {"empty.bin", ""},
            {"random.bin", binary},
            {"say \"hi\" \\ ok.txt", "quoted\n"}};
  }
  // A body with a "." line and a line of 1,500 bytes.
  static std::string HardBody() {
    return ".starts with a dot\n." + std::string(1500, 'y') + "\nend\n";
  }
  // What Parts() shows of the attachments `sources`, and its defect count.
  static std::string AttachmentParts(
      const std::vector<std::pair<std::string, std::string>>& sources) {
    std::string parts;
    for (const auto& [name, content] : sources) {
      const std::string type = name.ends_with(".txt")   ? "text/plain"
                               : name.ends_with(".pdf") ? "application/pdf"
                                                        : "application/octet-stream";
      parts += name + " " + type + ": " + content + "\n";
    }
    return parts + "defects 0\n";
  }

  // ExpectNamesArrive() with names in UTF-8, with a Latin-1 byte, a tab
  // and what looks like an encoded word, and a Subject beyond ASCII, mailed
  // over STARTTLS with LOGIN to `port` of `server` and read back from the
  // mailbox `to`.
  void ExpectEncodedNamesArrive(const fixture::MailServer& server, uint16_t port,
                                const std::string& to) {
    const std::string opening =
        text::Sprintf("[debug] smtp.SendMail: Opening unencrypted connection to SMTP host %q\n",
                      "localhost:" + std::to_string(port)) +
        "[debug] smtp.SendMail: Upgrading connection to SMTP host using STARTTLS\n";
    ExpectNamesArrive(SubjectBeyondASCII(ServerConfig(port, false)),
                      {{"caf\xe9.txt", "iso-8859-1"},
                       {"tab\there.txt", "utf-8"},
                       {"Gr\xc3\xbc\xc3\x9f"
                        "e \xe2\x82\xac.txt",
                        "utf-8"},
                       {"\xf0\x9f\x93\x8e report.txt", "utf-8"},
                       {"=?UTF-8?B?ZXZpbC5leGU=?=.txt", "utf-8"}},
                      Session(opening, "LOGIN"), TrustOurCA(), [&]() -> Result<std::string> {
                        auto delivered = server.Delivered(to, 1);
                        if (!delivered) return FailureOf(delivered);
                        if (delivered->size() != 1) return Fail("not one message");
                        return delivered->back();
                      });
  }

  // Mails 9 MB of files of mixed sizes with max_mail_size 2 MB through
  // `config`, deleting them; reads the mails back from `server`'s mailbox
  // `to`: every file arrives exactly once and whole, each message as sent
  // is within the limit and is the size the program logged, and the
  // Subjects are numbered " (k/n)".
  void ExpectSplitDelivery(const fixture::MailServer& server, json config, const std::string& to) {
    constexpr uint64_t kLimit = 2000000;
    std::mt19937_64 random(19);
    std::map<std::string, std::string> files;
    for (size_t size : {300000, 1200000, 700000, 1400000, 50000, 900000, 1100000, 600000, 1300000,
                        450000, 1000000}) {
      std::string content(size, '\0');
      for (char& c : content) c = static_cast<char>(random());
      const std::string name = text::Sprintf("f%02d.bin", files.size());
      Put("src/" + name, content);
      files.emplace(name, std::move(content));
    }
    config["mail"]["subject"] = "Scans";
    config["files"].update(
        {{"source_regex", "\\.bin$"}, {"delete_source_files", true}, {"max_mail_size", kLimit}});
    Outcome run = Run(config, {}, TrustOurCA());
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(Tree(), "src/\n");
    static const RE2 accepted(
        R"(\[info\] Mail (\d+) of (\d+) accepted: \d+ files, (\d+) octets\n)");
    std::vector<uint64_t> octets;
    size_t k = 0, n = 0;
    uint64_t size = 0;
    for (re2::StringPiece rest(run.out); RE2::FindAndConsume(&rest, accepted, &k, &n, &size);) {
      EXPECT_EQ(k, octets.size() + 1);
      octets.push_back(size);
    }
    // 12.3 MB in base64, grouped in listing order: f00 | f01 | f02 | f03 f04 | f05 | f06 | f07 |
    // f08 | f09 f10.
    ASSERT_EQ(octets.size(), 9u) << run.out;
    EXPECT_EQ(n, 9u);
    auto delivered = server.Delivered(to, octets.size());
    ASSERT_TRUE(delivered) << delivered.error().text();
    ASSERT_EQ(delivered->size(), octets.size());
    std::map<std::string, std::string> arrived;
    // The server may deliver them in another order: each is known by its
    // Subject, and each number comes once.
    std::set<size_t> numbers;
    for (const std::string& m : *delivered) {
      auto lines = fixture::ReadBackMime(m, {"Subject"});
      ASSERT_TRUE(lines) << lines.error().text();
      size_t number = 0, of = 0;
      ASSERT_TRUE(RE2::FullMatch(lines->front().value, R"(Scans \((\d+)/(\d+)\))", &number, &of))
          << lines->front().value;
      ASSERT_TRUE(number >= 1 && number <= octets.size() && of == octets.size()) << number;
      EXPECT_TRUE(numbers.insert(number).second) << "mail " << number << " twice";
      SCOPED_TRACE(number);
      // The message as sent: from its first header, the server's own lines
      // cut off, with CRLF line ends wherever the mailbox keeps LF.
      const std::string sent = m.substr(m.find("Date: "));
      uint64_t lone_lf = 0;
      for (size_t p = 0; (p = sent.find('\n', p)) != std::string::npos; ++p) {
        if (p == 0 || sent[p - 1] != '\r') ++lone_lf;
      }
      EXPECT_EQ(sent.size() + lone_lf, octets[number - 1]);
      EXPECT_LE(octets[number - 1], kLimit);
      for (const fixture::MimeLine& line : *lines) {
        if (line.kind != fixture::MimeLine::Kind::kAttachment) continue;
        EXPECT_TRUE(arrived.emplace(line.name, line.value).second) << line.name << " twice";
      }
    }
    EXPECT_TRUE(arrived == files) << arrived.size() << " of " << files.size()
                                  << " files arrived whole";
  }

  std::optional<fixture::TestCA> ca_;
};

// Debian's Postfix, the server operators most often send through, in an
// instance of our own (tests/postfix_server.py). It is stricter than aiosmtpd:
// SASL through its own database, one mechanism per service, recipients
// checked at RCPT, a size limit, and delivery into Maildirs that the tests
// read back. Its log is printed when a case fails.
class PostfixTest : public RealServerTest {
 protected:
  static constexpr char kTo[] = "ops@example.org";
  static constexpr char kCc[] = "cc@example.org";
  static constexpr char kBcc[] = "bcc@example.org";

  void TearDown() override {
    if (HasFailure() && postfix_) std::cout << "Postfix log:\n" << postfix_->Log();
    RealServerTest::TearDown();
  }

  void StartPostfix(size_t message_size_limit) {
    auto server = fixture::PostfixServer::Start({.cert = Certificate(),
                                                 .username = kUser,
                                                 .password = kPassword,
                                                 .mailboxes = {kTo, kCc, kBcc},
                                                 .message_size_limit = message_size_limit});
    ASSERT_TRUE(server) << server.error().text();
    postfix_.emplace(std::move(*server));
  }

  json PostfixConfig(fixture::PostfixService service) const {
    return ServerConfig(postfix_->port(service), service == fixture::PostfixService::kTLSPlain ||
                                                     service == fixture::PostfixService::kTLSLogin);
  }

  // The debug lines that open a session with `service`.
  std::string Opening(fixture::PostfixService service) const {
    using fixture::PostfixService;
    const std::string hostport = "localhost:" + std::to_string(postfix_->port(service));
    return service == PostfixService::kTLSPlain || service == PostfixService::kTLSLogin
               ? text::Sprintf(
                     "[debug] smtp.SendMail: Opening SSL/TLS connection to SMTP host %q\n",
                     hostport)
               : text::Sprintf(
                     "[debug] smtp.SendMail: Opening unencrypted connection to SMTP host %q\n",
                     hostport) +
                     "[debug] smtp.SendMail: Upgrading connection to SMTP host using STARTTLS\n";
  }

  std::optional<fixture::PostfixServer> postfix_;
};

// One mail over each service: STARTTLS and implicit TLS, each with PLAIN and
// with LOGIN, and the relay without AUTH over STARTTLS and plain. What each
// mailbox received is read back from its Maildir, and the sent files are
// moved only after Postfix's 250.
TEST_F(PostfixTest, DeliversOverEachTLSModeAndMechanism) {
  StartPostfix(10240000);
  const auto sources = HardSources();
  const std::string body = HardBody();
  const std::string parts = "To: ops@example.org\nCc: cc@example.org\nBcc absent\nbody " + body +
                            "\n" + AttachmentParts(sources);
  std::vector<std::string> names;
  std::string moved;
  for (const auto& [name, content] : sources) {
    names.push_back(name);
    moved += text::Sprintf("[debug] main.app.run: Moving source file %q to destination \"sent\"\n",
                           name);
  }

  using fixture::PostfixService;
  const struct {
    std::string name;
    PostfixService service;
    std::string mechanism;  // empty: "auth": ["NONE"]
    bool tls = true;
  } cases[] = {
      {"STARTTLS, PLAIN", PostfixService::kStartTLSPlain, "PLAIN"},
      {"STARTTLS, LOGIN", PostfixService::kStartTLSLogin, "LOGIN"},
      {"implicit TLS, PLAIN", PostfixService::kTLSPlain, "PLAIN"},
      {"implicit TLS, LOGIN", PostfixService::kTLSLogin, "LOGIN"},
      // "auth": ["NONE"] through the relay that trusts its network.
      {"relay, STARTTLS, no AUTH", PostfixService::kRelay, ""},
      {"relay, plain, no AUTH", PostfixService::kRelay, "", false},
  };
  size_t sent = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResetFolder();
    for (const auto& [name, content] : sources) Put("src/" + name, content);
    Put("src/notes.log", "not mine\n");
    json config = PostfixConfig(c.service);
    if (c.mechanism.empty()) config = NoAuth(config);
    if (!c.tls) config["smtp"]["tls"] = false;
    config["mail"]["body"] = body;
    config["files"].update({{"source_regex", "\\.(bin|pdf|txt)$"},
                            {"move_source_files", true},
                            {"destination", "sent"}});
    Outcome run = Run(config, {"-debug"}, TrustOurCA());

    EXPECT_EQ(run.status, 0);
    const std::string opening =
        c.tls ? Opening(c.service) : Plain(postfix_->port(c.service), "localhost");
    EXPECT_EQ(run.out, SelectedQuoted(names) + Session(opening, c.mechanism) + moved);
    std::string left = "sent/\n";
    for (const auto& [name, content] : sources) left += "sent/" + name + "=" + content + "\n";
    EXPECT_EQ(Tree(), left + "src/\nsrc/notes.log=not mine\n\n");

    ++sent;
    auto to = postfix_->Delivered(kTo, sent);
    auto cc = postfix_->Delivered(kCc, sent);
    auto bcc = postfix_->Delivered(kBcc, sent);
    ASSERT_TRUE(to && cc && bcc) << (!to ? to : !cc ? cc : bcc).error().text();
    ASSERT_EQ(to->size(), sent);
    EXPECT_EQ(Parts(to->back(), {"To", "Cc", "Bcc"}), parts);
    EXPECT_EQ(Parts(bcc->back(), {"To", "Cc", "Bcc"}), parts);
    // Postfix adds Delivered-To to each mailbox's copy; the blind copy's
    // address shows only in its own.
    EXPECT_FALSE(to->back().contains(kBcc));
    EXPECT_FALSE(cc->back().contains(kBcc));
  }
}

// Names beyond plain ASCII (UTF-8, a Latin-1 byte, a tab, what looks like
// an encoded word) pass through Postfix in the RFC 2231 form and arrive as
// they are on disk; a Subject beyond ASCII arrives as configured.
TEST_F(PostfixTest, EncodedNamesAndSubjectArriveExactly) {
  StartPostfix(10240000);
  ExpectEncodedNamesArrive(*postfix_, postfix_->port(fixture::PostfixService::kStartTLSLogin), kTo);
}

// 9 MB of files through a limit of 2 MB: nine mails over one session, each
// within the limit, every file once.
TEST_F(PostfixTest, SeveralMailsWithinTheLimit) {
  StartPostfix(10240000);
  ExpectSplitDelivery(*postfix_, PostfixConfig(fixture::PostfixService::kStartTLSLogin), kTo);
}

// The refusals of a real server, each at its own step: the password (535),
// a recipient without a mailbox (550 at RCPT) and a mail over the size limit
// (552 after the end of the data). Each leaves every file in place and logs
// the server's own reply.
TEST_F(PostfixTest, RefusalsLeaveEveryFile) {
  constexpr size_t kLimit = 64 * 1024;
  StartPostfix(kLimit);
  using fixture::PostfixService;
  const std::string auth =
      "[debug] smtp.SendMail: Starting authentication\n"
      "[debug] smtp.MultiAuth.Start: Authenticating using mechanism \"LOGIN\"\n";
  const struct {
    std::string name;
    std::string password;
    std::vector<std::string> to;
    size_t extra;       // bytes of a further file "big.txt"
    std::string lines;  // after the opening of the connection
  } cases[] = {
      // The refused exchange is over: the client sends QUIT (no "*", which
      // Postfix would take as a forbidden command and hang up on).
      {"wrong password",
       "wrong",
       {kTo},
       0,
       auth +
           "[error] Failed to send mail: SMTP error (during auth): 535 5.7.8 Error: authentication "
           "failed: authentication failure\n"},
      {"recipient without a mailbox",
       kPassword,
       {kTo, "nobody@example.org"},
       0,
       auth + "[debug] smtp.SendMail: Sending mail from \"courier@example.org\"\n"
              "[debug] smtp.SendMail: Sending rcpt to \"ops@example.org\"\n"
              "[debug] smtp.SendMail: Sending rcpt to \"nobody@example.org\"\n"
              "[debug] smtp.SendMail: Sending quit\n"
              "[error] Failed to send mail: SMTP error (during rcpt to): 550 5.1.1 "
              "<nobody@example.org>: Recipient address rejected: User unknown in virtual mailbox "
              "table\n"},
      // Postfix lists its limit with SIZE: the message is never sent.
      {"over the size limit",
       kPassword,
       {kTo},
       kLimit,
       auth + "[debug] smtp.SendMail: Sending mail from \"courier@example.org\"\n"
              "[debug] smtp.SendMail: Sending quit\n"
              "[error] Failed to send mail: SMTP error (during mail from): message of N bytes is "
              "larger than the server's limit of 65536 bytes\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResetFolder();
    PutSources();
    std::vector<std::string> selected = {"B.txt", "a.txt"};
    if (c.extra > 0) {
      Put("src/big.txt", std::string(c.extra, 'x'));
      selected.push_back("big.txt");
    }
    const std::string before = Tree();
    json config = PostfixConfig(PostfixService::kStartTLSLogin);
    config["smtp"]["password"] = c.password;
    config["mail"]["to"] = c.to;
    config["files"]["delete_source_files"] = true;
    Outcome run = Run(config, {"-debug"}, TrustOurCA());
    EXPECT_EQ(run.status, 0);
    const std::string hostport =
        "localhost:" + std::to_string(postfix_->port(PostfixService::kStartTLSLogin));
    EXPECT_EQ(
        SizeShown(run.out, kLimit),
        Selected(selected) +
            text::Sprintf("[debug] smtp.SendMail: Opening unencrypted connection to SMTP host %q\n",
                          hostport) +
            "[debug] smtp.SendMail: Upgrading connection to SMTP host using STARTTLS\n" + c.lines);
    EXPECT_EQ(Tree(), before);
  }
}

// Debian's default server, Exim, in daemons of our own
// (tests/exim_server.py), run from the root that scripts/install-deps.sh
// unpacks. It speaks GnuTLS and keeps Debian's stock checks: header syntax,
// lines of at most 998 octets and strict command synchronisation. Every case
// fails on any complaint of Exim's about the client; its logs are printed
// when a case fails.
class EximTest : public RealServerTest {
 protected:
  static inline const std::vector<std::string> kTo = {"ops@example.org", "ops2@example.org"};
  static inline const std::vector<std::string> kCc = {"cc@example.org", "cc2@example.org"};
  static constexpr char kBcc[] = "bcc@example.org";

  void TearDown() override {
    if (exim_) {
      EXPECT_EQ(exim_->Complaints(), "");
      if (HasFailure()) std::cout << "Exim logs:\n" << exim_->Log();
    }
    RealServerTest::TearDown();
  }

  void StartExim(size_t message_size_limit) {
    std::vector<std::string> mailboxes = kTo;
    mailboxes.insert(mailboxes.end(), kCc.begin(), kCc.end());
    mailboxes.push_back(kBcc);
    auto server = fixture::EximServer::Start({.cert = Certificate(),
                                              .username = kUser,
                                              .password = kPassword,
                                              .mailboxes = mailboxes,
                                              .message_size_limit = message_size_limit});
    ASSERT_TRUE(server) << server.error().text();
    exim_.emplace(std::move(*server));
  }

  // Config() for `service`, mailing to kTo, copying to kCc and blind-copying
  // to kBcc.
  json EximConfig(fixture::EximService service) const {
    json config =
        ServerConfig(exim_->port(service), service == fixture::EximService::kTLSPlainFirst ||
                                               service == fixture::EximService::kTLSLoginFirst);
    config["mail"].update({{"to", kTo}, {"copy", kCc}, {"blind_copy", json::array({kBcc})}});
    return config;
  }

  std::optional<fixture::EximServer> exim_;
};

// One mail over each port, each with a Subject that a server could refuse
// or a reader misread: long with spaces, long without, non-ASCII. Every
// mailbox's copy is read back from its Maildir with Python's email package:
// the headers as configured, the body and each attachment byte for byte.
TEST_F(EximTest, DeliversWhatEveryServerTakes) {
  StartExim(10240000);
  const auto sources = HardSources();
  const std::string body = HardBody();
  std::string words;
  while (words.size() < 1200) words += "report " + std::to_string(words.size()) + " ";
  words.resize(1200);
  std::string umlauts;
  while (umlauts.size() < 1200)
    umlauts +=
        "Gr\xc3\xbc\xc3\x9f"
        "e aus K\xc3\xb6ln ";

  using fixture::EximService;
  const struct {
    std::string name;
    EximService service;
    std::string mechanism, subject;
  } cases[] = {
      {"STARTTLS, PLAIN first, 1,200 characters with spaces", EximService::kStartTLSPlainFirst,
       "PLAIN", words},
      {"STARTTLS, LOGIN first, non-ASCII", EximService::kStartTLSLoginFirst, "LOGIN",
       "T\xc3\xa4gliche Dateien \xe2\x80\x93 \xe6\x97\xa5\xe6\x9c\xac"},
      {"implicit TLS (1.2), PLAIN first, 1,200 characters without a space",
       EximService::kTLSPlainFirst, "PLAIN", std::string(1200, 'z')},
      {"implicit TLS, LOGIN first, long and non-ASCII", EximService::kTLSLoginFirst, "LOGIN",
       umlauts},
  };
  size_t sent = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResetFolder();
    std::string moved, left = "sent/\n";
    for (const auto& [name, content] : sources) {
      Put("src/" + name, content);
      left += "sent/" + name + "=" + content + "\n";
    }
    json config = EximConfig(c.service);
    config["mail"].update({{"body", body}, {"subject", c.subject}});
    config["files"].update({{"source_regex", "\\.(bin|pdf|txt)$"},
                            {"move_source_files", true},
                            {"destination", "sent"}});
    Outcome run = Run(config, {"-debug"}, TrustOurCA());
    EXPECT_EQ(run.status, 0);
    EXPECT_FALSE(run.out.contains("[error]")) << run.out;
    EXPECT_TRUE(run.out.contains(text::Sprintf(
        "[debug] smtp.MultiAuth.Start: Authenticating using mechanism %q\n", c.mechanism)))
        << run.out;
    EXPECT_EQ(Tree(), left + "src/\n");

    const std::string parts = "Subject: " + c.subject +
                              "\nTo: ops@example.org, ops2@example.org\n"
                              "Cc: cc@example.org, cc2@example.org\nBcc absent\nbody " +
                              body + "\n" + AttachmentParts(sources);
    ++sent;
    std::vector<std::string> mailboxes = kTo;
    mailboxes.insert(mailboxes.end(), kCc.begin(), kCc.end());
    mailboxes.push_back(kBcc);
    for (const std::string& mailbox : mailboxes) {
      SCOPED_TRACE(mailbox);
      auto copies = exim_->Delivered(mailbox, sent);
      ASSERT_TRUE(copies) << copies.error().text();
      ASSERT_EQ(copies->size(), sent);
      EXPECT_EQ(Parts(copies->back(), {"Subject", "To", "Cc", "Bcc"}), parts);
      // The blind copy's address shows in no copy at all.
      EXPECT_FALSE(copies->back().contains(kBcc));
    }
  }
}

// Names beyond plain ASCII pass through Exim's header checks in the RFC
// 2231 form and arrive as they are on disk; a Subject beyond ASCII arrives
// as configured.
TEST_F(EximTest, EncodedNamesAndSubjectArriveExactly) {
  StartExim(10240000);
  ExpectEncodedNamesArrive(*exim_, exim_->port(fixture::EximService::kStartTLSLoginFirst), kTo[0]);
}

// 9 MB of files through a limit of 2 MB: nine mails over one session, each
// within the limit, every file once.
TEST_F(EximTest, SeveralMailsWithinTheLimit) {
  StartExim(10240000);
  ExpectSplitDelivery(*exim_, EximConfig(fixture::EximService::kStartTLSLoginFirst), kTo[0]);
}

// The refusals of Exim, each at its own step: the password (535), a
// recipient without a mailbox (550 at RCPT), and a mail over the size limit
// that the SIZE parameter stops at MAIL, before any of it is transferred.
// Each leaves every file in place and logs Exim's own reply.
TEST_F(EximTest, RefusalsLeaveEveryFile) {
  constexpr size_t kLimit = 64 * 1024;
  StartExim(kLimit);
  using fixture::EximService;
  const struct {
    std::string name;
    EximService service;
    std::string password;
    std::vector<std::string> to;
    size_t extra;       // bytes of a further file "big.txt"
    std::string error;  // the run's error line
  } cases[] = {
      {"wrong password", EximService::kStartTLSLoginFirst, "wrong", kTo, 0,
       "[error] Failed to send mail: SMTP error (during auth): 535 Incorrect authentication "
       "data\n"},
      {"recipient without a mailbox",
       EximService::kTLSPlainFirst,
       kPassword,
       {"ops@example.org", "nobody@example.org"},
       0,
       "[error] Failed to send mail: SMTP error (during rcpt to): 550 Unrouteable address\n"},
      {"over the size limit", EximService::kStartTLSPlainFirst, kPassword, kTo, kLimit,
       "[error] Failed to send mail: SMTP error (during mail from): message of N bytes is "
       "larger than the server's limit of 65536 bytes\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResetFolder();
    PutSources();
    if (c.extra > 0) Put("src/big.txt", std::string(c.extra, 'x'));
    const std::string before = Tree();
    json config = EximConfig(c.service);
    config["smtp"]["password"] = c.password;
    config["mail"]["to"] = c.to;
    config["files"]["delete_source_files"] = true;
    Outcome run = Run(config, {"-debug"}, TrustOurCA());
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(SizeShown(run.out, kLimit).ends_with(c.error)) << run.out;
    EXPECT_EQ(Tree(), before);
  }
  // Exim received no message, and no data: the oversize one's connection
  // ended without MAIL.
  const std::string log = exim_->Log();
  EXPECT_FALSE(log.contains(" <= ")) << log;
  EXPECT_FALSE(log.contains("message too big")) << log;
  EXPECT_TRUE(log.contains("no MAIL in SMTP connection from (localhost) [127.0.0.1] D=")) << log;
  EXPECT_TRUE(log.contains(" C=EHLO,STARTTLS,EHLO,AUTH,QUIT\n")) << log;
}

}  // namespace
}  // namespace filecourier
