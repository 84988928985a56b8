/*
 * Checks the mail client against scripted SMTP conversations. A test is a list of steps in which
 * dials, server lines, client lines and log lines stand in the one order they must happen;
 * ScriptedServer plays it through the dialer it hands to the client, and its transcript must equal
 * the text of the script. The named step lists cover a good delivery stage by stage, and tests
 * join them with + and replace the step that differs. Play compares whole SendMail calls with and
 * without a logger, while PlaySession sends several mails over one open session.
 */
#include "smtp/client_impl.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <string>
#include <vector>

#include "mime/base64.h"
#include "mime/compose.h"
#include "tests/scripted_conn.h"
#include "text/format.h"

namespace filecourier::smtp {
namespace {

using fixture::ScriptedServer;
using fixture::Step;
using namespace fixture::scripted;
using Steps = std::vector<Step>;

// Takes the left side by value, so joining onto a shared constant such as kOpen extends a copy and
// leaves the constant as it is for the next test.
Steps operator+(Steps a, const Steps& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The prefix is part of what the client logs, so a step gives only the rest of the line. A log
// line counts as a step like any other: one that is missing, added or out of place fails the test.
Step Debug(const std::string& text) { return Log("[debug] smtp.SendMail: " + text); }
Step Error(const std::string& text) { return Log("[error] smtp.SendMail: " + text); }
// Written by the mechanism chooser, not by the client itself, hence the other prefix. It comes
// before the AUTH line, so a row can show a mechanism that was chosen and then refused to send
// anything.
Step Chose(const std::string& mech) {
  return Log("[debug] smtp.MultiAuth.Start: Authenticating using mechanism \"" + mech + "\"");
}

// Distinct limits, so that a time-out's text shows which one applied.
Limits TestLimits() {
  using std::chrono::milliseconds;
  // The values run from 1 to 9 ms, one for each field. "read: timed out after 4ms" can therefore
  // only come from the wait after MAIL FROM, and 5ms only from the one after RCPT TO.
  Limits l;
  l.connect = milliseconds(1);
  // Serves implicit TLS and STARTTLS alike; the STARTTLS row expects it as "tls handshake: timed
  // out after 2ms".
  l.handshake = milliseconds(2);
  l.greeting = milliseconds(3);
  l.mail = milliseconds(4);
  l.rcpt = milliseconds(5);
  l.data = milliseconds(6);
  // Limits a write of message data. A stalled write of the final dot fails after these 7 ms,
  // whereas waiting for the reply to that dot has the 8 ms of the next line.
  l.data_block = milliseconds(7);
  l.data_end = milliseconds(8);
  // Shared by the commands without a limit of their own: the rows for EHLO, AUTH and QUIT all
  // expect 9ms.
  l.command = milliseconds(9);
  return l;
}

// The base of the other configurations. With neither SSL nor TLS set the connection stays plain,
// and the host has to be a local one for that: the mechanisms refuse to send a password
// unencrypted to another host, as the row with mx.example.com shows.
Config LocalConfig() {
  Config c;
  c.Host = "localhost";
  c.Port = 2525;
  c.Username = "user";
  c.Password = "secret";
  return c;
}

// Implicit TLS to mx.example.com:465.
Config SSLConfig() {
  // Starts from the local settings to keep the user name and password, on which the base64 texts
  // in the steps depend.
  Config c = LocalConfig();
  c.Host = "mx.example.com";
  c.Port = 465;
  // Makes Connect dial with TLS from the first byte, and makes Prepare leave out STARTTLS even
  // where TLS is set as well.
  c.SSL = true;
  return c;
}

// STARTTLS on localhost:2525.
Config StartTLSConfig() {
  Config c = LocalConfig();
  // Without SSL, Connect still dials in plain text; this flag makes Prepare upgrade the connection
  // before it authenticates.
  c.TLS = true;
  return c;
}

// The mail that the shared steps describe: kMail and kRcpt spell out these two addresses, so a
// test that changes them needs steps of its own.
mime::Mail OneRecipient() {
  mime::Mail m;
  m.From = "from@example.com";
  m.To = {"to@example.com"};
  m.Subject = "Report";
  m.Body = "See the files.";
  return m;
}

// The steps of a call that gets as far as `step` on localhost:2525.
const Steps kOpen = {Debug("Opening unencrypted connection to SMTP host \"localhost:2525\""),
                     Dialed("localhost:2525"), S("220 mx ESMTP ready")};
// Lists neither SIZE nor 8BITMIME, which is why kMail expects a bare MAIL FROM line. PLAIN stands
// first, so kAuth goes on with PLAIN. A test that lists other extensions writes its own reply.
const Steps kEhlo = {C("EHLO localhost"), S("250-mx greets localhost"), S("250 AUTH PLAIN LOGIN")};
// The hello exchange runs within the first step that needs it.
const Steps kAuth =
    Steps{Debug("Starting authentication")} + kEhlo +
    // base64 of "\0user\0secret"
    Steps{Chose("PLAIN"), C("AUTH PLAIN AHMyIYPRs7KhncL7"), S("235 2.7.0 accepted")};
// LOGIN up to the password; the server's answer to it follows.
const Steps kLogin = {Chose("LOGIN"), C("AUTH LOGIN"),       S("334 VXNlcm5hbWU6"),
                      C("dXNlcg=="),  S("334 UGFzc3dvcmQ6"), C("c2VjcmV0")};
// Like kRcpt and kData this holds the log line, the command and the reply, in that order. Failure
// rows take elements 0 and 1 and put another reply, or a time-out, in place of element 2.
const Steps kMail = {Debug("Sending mail from \"from@example.com\""),
                     C("MAIL FROM:<from@example.com>"), S("250 ok")};
// One log line and one command per address. It fits a mail with the single recipient only; rows
// with several addresses list each exchange.
const Steps kRcpt = {Debug("Sending rcpt to \"to@example.com\""), C("RCPT TO:<to@example.com>"),
                     S("250 ok")};
// Ends at the 354, the point from which the client may write the message. What follows depends on
// the row: kEnd for a delivery, or a failure while the data is open.
const Steps kData = {Debug("Sending data"), C("DATA"), S("354 go ahead")};
// The caller learns of the acceptance before QUIT (Play's hook logs it).
const Steps kEnd = {Debug("Closing data writer"), Message(), C("."), S("250 queued as 42"),
                    Log("[info] accepted")};
// The goodbye of mail_session::Close, which logs before it sends. A failed authentication has sent
// its QUIT already, without this log line, and its rows therefore use steps of their own.
const Steps kQuit = {Debug("Sending quit"), C("QUIT"), S("221 bye"), Closed()};
// The complete good run. The hello sits inside kAuth, because the authentication is the first step
// here that needs the server's extensions.
const Steps kGood = kOpen + kAuth + kMail + kRcpt + kData + kEnd + kQuit;

// The password as typed, as LOGIN sends it, and as the whole PLAIN response. In the PLAIN text 6
// bytes, "\0user\0", come before the password and make 8 characters; the password then starts on a
// new group of 3 bytes and gives the same "c2VjcmV0" as on its own.
const std::string kSecrets[] = {"secret", mime::EncodeBase64("secret"), "AHMyIYPRs7KhncL7"};

// Returns `transcript` without its log lines, after checking that none of
// them holds a credential.
std::string WithoutLogs(const std::string& transcript) {
  // Collects the conversation proper, which must be the same whether a logger is set or not.
  std::string without_logs;
  size_t start = 0;
  // Cuts at each line feed and steps over it. Text after the last line feed would be left out, so
  // the transcript has to end its last line with one.
  for (size_t end; (end = transcript.find('\n', start)) != std::string::npos; start = end + 1) {
    std::string line = transcript.substr(start, end - start);
    // A log line begins with its level in brackets, as in "[debug] ". Only these lines are
    // searched for credentials: the AUTH lines of the conversation carry them by design.
    if (line.starts_with("[")) {
      for (const std::string& secret : kSecrets) {
        EXPECT_EQ(line.find(secret), std::string::npos) << "credential in " << line;
      }
    } else {
      // The line feed was cut off with the line and is put back, so that the rest can be compared
      // character by character with the transcript of a run that logs nothing.
      without_logs += line + "\n";
    }
  }
  return without_logs;
}

// Runs SendMail against `steps` with a debug logger, then again without a
// logger; returns the first transcript with the result, and checks that
// the second went the same way but for the log lines. The hook for the
// acceptance logs "accepted" at info level.
std::string Play(const Steps& steps, Config config, const mime::Mail& mail,
                 std::span<File> files = {}) {
  // Each run gets a server of its own, since playing the steps uses them up. The steps are the
  // same for both runs, log lines included.
  ScriptedServer server(steps);
  log::Logger logger(server.log_writer(), log::LevelDebug);
  // The logger writes into the server's transcript. This is what gives log lines and protocol
  // lines one common order.
  client c(config, &logger, server.NewDialer(), TestLimits());
  // Counted up by the first run and down by the second. It ends at 0 exactly when the hook ran
  // equally often in both, be it once after a 250 or not at all after a failure.
  int accepted = 0;
  Status s = c.SendMail(mail, files, {}, [&] {
    ++accepted;
    logger.Infof("accepted");
  });
  // Kept apart from the transcript, because it is needed twice: for the comparison with the second
  // run and for the text returned to the test.
  std::string result = "=> " + (s ? std::string("ok") : s.error().text()) + "\n";
  // Read after SendMail has returned. SendMail closes its session itself, so the steps of QUIT and
  // of closing the connection are in the transcript by now.
  std::string transcript = server.Transcript();

  const std::string without_logs = WithoutLogs(transcript);
  // The first run has read the attachments through these same descriptors. Without going back to
  // the start, the second run would begin where the first one stopped.
  for (File& f : files) lseek(f.fd(), 0, SEEK_SET);
  ScriptedServer quiet(steps);
  // A null logger is a permitted setting, and every log call of the client has to cope with it.
  // Running each row this way covers the failure paths too, not only the good one.
  client silent(config, nullptr, quiet.NewDialer(), TestLimits());
  Status s2 = silent.SendMail(mail, files, {}, [&] { --accepted; });
  EXPECT_EQ(accepted, 0) << "the hook ran in one call and not in the other";
  // Two runs agree when conversation and outcome match. The hook of the second run logs nothing,
  // so its transcript needs no filtering.
  EXPECT_EQ(without_logs + result,
            quiet.Transcript() + "=> " + (s2 ? std::string("ok") : s2.error().text()) + "\n")
      << "without a logger";
  return transcript + result;
}

// Builds the text in the same form as Play: the steps line by line, then "=> " and the outcome.
// The server made here only renders its script; no client connects to it.
std::string Expect(const Steps& steps, const std::string& result) {
  return ScriptedServer(steps).Script() + "=> " + result + "\n";
}

// The last two members have defaults, so a row names them only where it differs. The config comes
// first: a row with another mail but the usual settings has to write LocalConfig() before it.
struct Case {
  std::string name;
  Steps steps;
  std::string result;
  Config config = LocalConfig();
  mime::Mail mail = OneRecipient();
};

// The trace puts the row's name into the message of a failed check. The checks are EXPECT, not
// ASSERT, so a broken row does not hide the result of the rows after it.
void PlayAll(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Expect(c.steps, c.result), Play(c.steps, c.config, c.mail));
  }
}

TEST(SendMailTest, Delivers) {
  // One address more than one list could show: the RCPT lines must come as a, b, c, d, that is To,
  // then Copy, then BlindCopy, each list in its own order.
  mime::Mail all = OneRecipient();
  all.To = {"a@example.com", "b@example.com"};
  all.Copy = {"c@example.com"};
  all.BlindCopy = {"d@example.com"};
  // A host other than localhost, so that the password may go only because STARTTLS has encrypted
  // the connection by then.
  Config starttls = LocalConfig();
  starttls.Host = "mx.example.com";
  starttls.Port = 587;
  starttls.TLS = true;
  // Both flags on port 465: implicit TLS wins. Its steps go from the greeting to the
  // authentication without a STARTTLS command.
  Config both = starttls;
  both.Port = 465;
  both.SSL = true;
  // The second row answers one RCPT with 251 and another with 259, and both recipients count as
  // accepted. Its EHLO reply lists 8BITMIME, which adds BODY=8BITMIME to the MAIL line, and names
  // LOGIN first, which makes LOGIN the mechanism.
  PlayAll({
      {"plain on localhost, PLAIN, debug lines in order", kGood, "ok"},
      {"every list in order, 251 accepted, 8BITMIME, LOGIN first",
       kOpen +
           Steps{Debug("Starting authentication"), C("EHLO localhost"), S("250-mx"),
                 S("250-8BITMIME"), S("250 AUTH LOGIN PLAIN")} +
           kLogin +
           Steps{S("235 ok"), Debug("Sending mail from \"from@example.com\""),
                 C("MAIL FROM:<from@example.com> BODY=8BITMIME"), S("250 ok"),
                 Debug("Sending rcpt to \"a@example.com\""), C("RCPT TO:<a@example.com>"),
                 S("250 ok"), Debug("Sending rcpt to \"b@example.com\""),
                 C("RCPT TO:<b@example.com>"), S("251 will forward"),
                 Debug("Sending rcpt to \"c@example.com\""), C("RCPT TO:<c@example.com>"),
                 S("250 ok"), Debug("Sending rcpt to \"d@example.com\""),
                 C("RCPT TO:<d@example.com>"), S("259 ok")} +
           kData + kEnd + kQuit,
       "ok", LocalConfig(), all},
      // RFC 3207 section 4.2: what the plain-text EHLO listed could have been
      // forged, so PLAIN is chosen although LOGIN came first before.
      {"STARTTLS: the second EHLO replaces the table and the AUTH list",
       Steps{Debug("Opening unencrypted connection to SMTP host \"mx.example.com:587\""),
             Dialed("mx.example.com:587"),
             S("220 mx"),
             Debug("Upgrading connection to SMTP host using STARTTLS"),
             C("EHLO localhost"),
             S("250-mx"),
             S("250-8BITMIME"),
             S("250-AUTH LOGIN"),
             S("250 STARTTLS"),
             C("STARTTLS"),
             S("220 go ahead"),
             Handshake(),
             C("EHLO localhost"),
             S("250-mx"),
             S("250 AUTH PLAIN"),
             Debug("Starting authentication"),
             Chose("PLAIN"),
             C("AUTH PLAIN AHMyIYPRs7KhncL7"),
             S("235 ok"),
             Debug("Sending mail from \"from@example.com\""),
             C("MAIL FROM:<from@example.com>"),
             S("250 ok")} +
           kRcpt + kData + kEnd + kQuit,
       "ok", starttls},
      {"SSL and TLS both set: implicit TLS, no STARTTLS",
       Steps{Debug("Opening SSL/TLS connection to SMTP host \"mx.example.com:465\""),
             Dialed("TLS mx.example.com:465 as mx.example.com"), S("220 mx")} +
           kAuth + kMail + kRcpt + kData + kEnd + kQuit,
       "ok", both},
  });
}

// Stops the server at one step after another. The text before the first colon of a result names
// the step that failed, and the steps after the failure show whether QUIT is still sent: yes while
// the connection is usable, no once it is closed.
TEST(SendMailTest, FailureRows) {
  const Config ssl = SSLConfig();
  const Config starttls = StartTLSConfig();
  // Plain text to a host that is not local. The mechanism is chosen and then refuses, so no AUTH
  // line with the password appears in the steps.
  Config remote = LocalConfig();
  remote.Host = "mx.example.com";
  mime::Mail bad_from = OneRecipient();
  // Written as it is, the line feed would end MAIL FROM and begin a second command. The session
  // has to refuse the address before it writes anything; the log line quotes it, so there the line
  // feed shows as \n.
  bad_from.From = "from@example.com\nRCPT TO:<x@evil>";
  mime::Mail two = OneRecipient();
  // The server refuses b. Neither c, which comes from the next list, nor DATA may follow: a mail
  // goes to all of its recipients or is not sent.
  two.To = {"a@example.com", "b@example.com"};
  two.Copy = {"c@example.com"};
  mime::Mail bad_rcpt = OneRecipient();
  // A carriage return alone, without a line feed, must be refused as well.
  bad_rcpt.To = {"to@example.com\r"};
  mime::Mail nobody = OneRecipient();
  // The client does not check for an empty list. The loop over the recipients sends nothing, and
  // the server's answer to DATA decides.
  nobody.To.clear();
  // Ends before the greeting, so that a row can let either the dial or the greeting fail. The list
  // of the same name in the Authentication test includes the greeting.
  const Steps ssl_open = {Debug("Opening SSL/TLS connection to SMTP host \"mx.example.com:465\""),
                          Dialed("TLS mx.example.com:465 as mx.example.com")};
  // Ends with the STARTTLS command still unanswered; the row adds a refusal, or a 220 and what
  // comes of the handshake.
  const Steps upgrade = Steps{Debug("Upgrading connection to SMTP host using STARTTLS")} + kEhlo +
                        Steps{C("STARTTLS")};
  // Refuses EHLO and then the HELO tried after it. The session remembers this failure: QUIT needs
  // a finished hello, so the later Quit returns the same "501 nor that" without sending a line,
  // and Close drops the connection.
  const Steps ehlo_helo_refused = {C("EHLO localhost"), S("502 no"), C("HELO localhost"),
                                   S("501 nor that")};
  // Replies of several lines are joined by a line feed with the code given once: "535-5.7.8 bad"
  // and "535 credentials" become "535 5.7.8 bad\ncredentials". A refusal at the end of the data
  // has no step name in its result, because Send returns that failure as it is and puts the step
  // into the log only.
  PlayAll({
      {"implicit TLS fails", ssl_open + Steps{DialFails("certificate verify failed")},
       "TLS dial error: certificate verify failed", ssl},
      {"no greeting over TLS", ssl_open + Steps{S("421 busy"), Closed()},
       "SMTP dial error: 421 busy", ssl},
      {"plain dial fails", Steps{kOpen[0], kOpen[1], DialFails("connection refused")},
       "SMTP dial error: connection refused"},
      {"the server hangs up before greeting", Steps{kOpen[0], kOpen[1], Hangup(), Closed()},
       "SMTP dial error: read: connection closed by the server"},
      {"STARTTLS refused", kOpen + upgrade + Steps{S("454 TLS not available")} + kQuit,
       "SMTP error (during STARTTLS): 454 TLS not available", starttls},
      {"STARTTLS after a failed hello: nothing more is sent",
       kOpen + Steps{Debug("Upgrading connection to SMTP host using STARTTLS")} +
           ehlo_helo_refused +
           Steps{Debug("Sending quit"), Error("SMTP error (during quit): 501 nor that"), Closed()},
       "SMTP error (during STARTTLS): 501 nor that", starttls},
      {"STARTTLS handshake fails",
       kOpen + upgrade + Steps{S("220 go"), Handshake(), Break("wrong version number"), Closed()},
       "SMTP error (during STARTTLS): wrong version number", starttls},
      {"EHLO after STARTTLS refused, no HELO",
       kOpen + upgrade + Steps{S("220 go"), Handshake(), C("EHLO localhost"), S("554 not now")} +
           kQuit,
       "SMTP error (during STARTTLS): 554 not now", starttls},
      {"auth after a failed hello: nothing more is sent",
       kOpen + Steps{Debug("Starting authentication")} + ehlo_helo_refused +
           Steps{Debug("Sending quit"), Error("SMTP error (during quit): 501 nor that"), Closed()},
       "SMTP error (during auth): 501 nor that"},
      {"mechanism refuses a plain connection to another host: QUIT, no AUTH",
       Steps{Debug("Opening unencrypted connection to SMTP host \"mx.example.com:2525\""),
             Dialed("mx.example.com:2525"), S("220 mx")} +
           Steps{Debug("Starting authentication")} + kEhlo +
           Steps{Chose("PLAIN"), C("QUIT"), S("221 bye"), Closed()},
       "SMTP error (during auth): unencrypted connection", remote},
      {"credentials rejected: the exchange is over, so QUIT without a cancel",
       kOpen + Steps{Debug("Starting authentication")} + kEhlo +
           Steps{Chose("PLAIN"), C("AUTH PLAIN AHMyIYPRs7KhncL7"), S("535-5.7.8 bad"),
                 S("535 credentials"), C("QUIT"), S("221 bye"), Closed()},
       "SMTP error (during auth): 535 5.7.8 bad\ncredentials"},
      {"CR or LF in From: nothing sent for MAIL",
       kOpen + kAuth + Steps{Debug("Sending mail from \"from@example.com\\nRCPT TO:<x@evil>\"")} +
           kQuit,
       "SMTP error (during mail from): smtp: A line must not contain CR or LF", LocalConfig(),
       bad_from},
      {"MAIL refused",
       kOpen + kAuth + Steps{kMail[0], kMail[1], S("550-5.1.8 sender"), S("550 refused")} + kQuit,
       "SMTP error (during mail from): 550 5.1.8 sender\nrefused"},
      {"second RCPT refused: no later address, no DATA",
       kOpen + kAuth + kMail +
           Steps{Debug("Sending rcpt to \"a@example.com\""), C("RCPT TO:<a@example.com>"),
                 S("250 ok"), Debug("Sending rcpt to \"b@example.com\""),
                 C("RCPT TO:<b@example.com>"), S("550 5.1.1 no such user")} +
           kQuit,
       "SMTP error (during rcpt to): 550 5.1.1 no such user", LocalConfig(), two},
      {"CR or LF in an address",
       kOpen + kAuth + kMail + Steps{Debug("Sending rcpt to \"to@example.com\\r\"")} + kQuit,
       "SMTP error (during rcpt to): smtp: A line must not contain CR or LF", LocalConfig(),
       bad_rcpt},
      {"no recipients: DATA follows MAIL, and is refused",
       kOpen + kAuth + kMail + Steps{kData[0], kData[1], S("554 no valid recipients")} + kQuit,
       "SMTP error (during data): 554 no valid recipients", LocalConfig(), nobody},
      {"end of data refused: QUIT still sent",
       kOpen + kAuth + kMail + kRcpt + kData +
           Steps{Debug("Closing data writer"), Message(), C("."), S("554 5.7.1 spam"),
                 Error("SMTP error (during writer close): 554 5.7.1 spam")} +
           kQuit,
       "554 5.7.1 spam"},
      // The early reply is read as what it is, never as the answer to an end
      // of data that was not sent.
      {"a reply before the end of data: no end-of-data line, not delivered",
       kOpen + kAuth + kMail + kRcpt + kData +
           Steps{Debug("Closing data writer"), S("250 queued early"), Closed(),
                 Error("SMTP error (during writer close): server replied before the end of the "
                       "data: 250 queued early")},
       "server replied before the end of the data: 250 queued early"},
      {"the server hangs up before the end of data",
       kOpen + kAuth + kMail + kRcpt + kData +
           Steps{Debug("Closing data writer"), Hangup(), Closed(),
                 Error("SMTP error (during writer close): read: connection closed by the server")},
       "read: connection closed by the server"},
      {"QUIT refused after the message was accepted: logged, not failed",
       kOpen + kAuth + kMail + kRcpt + kData + kEnd +
           Steps{Debug("Sending quit"), C("QUIT"), S("500 what"), Closed(),
                 Error("SMTP error (during quit): 500 what")},
       "ok"},
      {"QUIT refused after an earlier failure: the first failure stands",
       kOpen + kAuth + Steps{kMail[0], kMail[1], S("451 later")} +
           Steps{Debug("Sending quit"), C("QUIT"), S("500 what"), Closed(),
                 Error("SMTP error (during quit): 500 what")},
       "SMTP error (during mail from): 451 later"},
  });
}

// Covers the choice of the mechanism and the course of its exchange. The server's order decides
// among the mechanisms the client knows, and a failed exchange is cancelled with "*" only while
// the server is still waiting for a response.
TEST(SendMailTest, Authentication) {
  const Config ssl = SSLConfig();
  Config ipv6 = LocalConfig();
  // This host and the bare "::1" must lead to the same address, "[::1]:2525", and to the same
  // server name, "::1". The mechanisms compare that name to decide whether a plain connection is
  // local.
  ipv6.Host = "[::1]";
  Config bare_ipv6 = LocalConfig();
  bare_ipv6.Host = "::1";
  Config ipv6_ssl = bare_ipv6;
  ipv6_ssl.Port = 465;
  ipv6_ssl.SSL = true;
  Config nobody = LocalConfig();
  // Empty credentials are sent, not skipped. For PLAIN they leave the two zero bytes that separate
  // the fields, and 2 bytes encode as "AAA=": three characters and one sign of padding.
  nobody.Username.clear();
  nobody.Password.clear();
  // Includes the greeting, unlike the list of this name in FailureRows: here the connection
  // succeeds in every row.
  const Steps ssl_open = {Debug("Opening SSL/TLS connection to SMTP host \"mx.example.com:465\""),
                          Dialed("TLS mx.example.com:465 as mx.example.com"), S("220 mx")};
  const Steps start = {Debug("Starting authentication")};
  // Everything after a successful authentication. Rows that reach it prove that the mail goes out
  // as usual, whichever mechanism was used.
  const Steps sent = kMail + kRcpt + kData + kEnd + kQuit;
  // After QUIT nothing more is sent, and nothing logged for the closed
  // connection.
  const Steps bye = {C("QUIT"), S("221 bye"), Closed()};
  // For an exchange that the client gives up while a 334 is open. The "*" ends it, the server's
  // 501 is read as the answer, and only then can QUIT follow as a command of its own.
  const Steps cancel = Steps{C("*"), S("501 cancelled")} + bye;
  // Puts the given text on the last line of the reply, the one with a space after the code. It
  // need not be an AUTH line; one row passes "SIZE 1000" to offer no mechanism at all.
  const auto ehlo = [](const std::string& auth) {
    return Steps{C("EHLO localhost"), S("250-mx"), S("250 " + auth)};
  };
  // The offset in "invalid base64 text at offset 5" counts from 0 within the challenge: in
  // "VXNlc*5hbWU6" five good characters come before the star. In "AUTH CRAM-MD5 LOGIN" the unknown
  // first name is passed over, while "login plain" matches nothing, as mechanism names are
  // compared exactly.
  PlayAll({
      {"over TLS, LOGIN listed before PLAIN",
       ssl_open + start + ehlo("AUTH LOGIN PLAIN") + kLogin + Steps{S("235 2.7.0 ok")} + sent, "ok",
       ssl},
      {"over TLS, PLAIN listed before LOGIN",
       ssl_open + start + ehlo("AUTH PLAIN LOGIN") +
           Steps{Chose("PLAIN"), C("AUTH PLAIN AHMyIYPRs7KhncL7"), S("235 2.7.0 ok")} + sent,
       "ok", ssl},
      {"an unknown mechanism first",
       kOpen + start + ehlo("AUTH CRAM-MD5 LOGIN") + kLogin + Steps{S("235 ok")} + sent, "ok"},
      // No mechanism we know: no AUTH line at all, and the failure says
      // what the server offered.
      {"only mechanisms we do not know", kOpen + start + ehlo("AUTH CRAM-MD5 XOAUTH2") + bye,
       "SMTP error (during auth): no supported authentication mechanism (LOGIN PLAIN): the server "
       "offers CRAM-MD5 XOAUTH2"},
      {"lower-case names", kOpen + start + ehlo("AUTH login plain") + bye,
       "SMTP error (during auth): no supported authentication mechanism (LOGIN PLAIN): the server "
       "offers login plain"},
      {"no AUTH line", kOpen + start + ehlo("SIZE 1000") + bye,
       "SMTP error (during auth): no supported authentication mechanism (LOGIN PLAIN): the server "
       "offers none"},
      {"HELO fallback: no extensions",
       kOpen + start + Steps{C("EHLO localhost"), S("500 what"), C("HELO localhost"), S("250 mx")} +
           bye,
       "SMTP error (during auth): no supported authentication mechanism (LOGIN PLAIN): the server "
       "offers none"},
      // Bracketed or bare, the IPv6 loopback is the server's name and local.
      {"IPv6 loopback in brackets",
       Steps{Debug("Opening unencrypted connection to SMTP host \"[::1]:2525\""),
             Dialed("[::1]:2525"), S("220 mx")} +
           kAuth + sent,
       "ok", ipv6},
      {"IPv6 loopback without brackets",
       Steps{Debug("Opening unencrypted connection to SMTP host \"[::1]:2525\""),
             Dialed("[::1]:2525"), S("220 mx")} +
           kAuth + sent,
       "ok", bare_ipv6},
      {"IPv6 loopback over implicit TLS: the certificate names the address",
       Steps{Debug("Opening SSL/TLS connection to SMTP host \"[::1]:465\""),
             Dialed("TLS [::1]:465 as ::1"), S("220 mx")} +
           kAuth + sent,
       "ok", ipv6_ssl},
      {"LOGIN, 235 before the user name: nothing to cancel",
       kOpen + start + ehlo("AUTH LOGIN") + Steps{Chose("LOGIN"), C("AUTH LOGIN"), S("235 ok")} +
           bye,
       "SMTP error (during auth): unexpected lack of server challenge"},
      {"LOGIN, password refused",
       kOpen + start + ehlo("AUTH LOGIN") + kLogin + Steps{S("535 5.7.8 bad credentials")} + bye,
       "SMTP error (during auth): 535 5.7.8 bad credentials"},
      {"LOGIN, a further 334 after the password ends the exchange",
       kOpen + start + ehlo("AUTH LOGIN") + kLogin + Steps{S("334 bW9yZT8=")} + sent, "ok"},
      {"LOGIN with an empty user name: empty lines",
       kOpen + start + ehlo("AUTH LOGIN") +
           Steps{Chose("LOGIN"), C("AUTH LOGIN"), S("334 VXNlcm5hbWU6"), C(""),
                 S("334 UGFzc3dvcmQ6"), C(""), S("235 ok")} +
           sent,
       "ok", nobody},
      {"PLAIN with an empty user name and password",
       kOpen + start + ehlo("AUTH PLAIN") +
           Steps{Chose("PLAIN"), C("AUTH PLAIN AAA="), S("235 ok")} + sent,
       "ok", nobody},
      {"PLAIN given a challenge",
       kOpen + start + ehlo("AUTH PLAIN") +
           Steps{Chose("PLAIN"), C("AUTH PLAIN AHMyIYPRs7KhncL7"), S("334 ")} + cancel,
       "SMTP error (during auth): unexpected server challenge"},
      {"a challenge that is not base64",
       kOpen + start + ehlo("AUTH LOGIN") +
           Steps{Chose("LOGIN"), C("AUTH LOGIN"), S("334 VXNlc*5hbWU6")} + cancel,
       "SMTP error (during auth): invalid base64 text at offset 5"},
      // The rest of the broken reply would pass for the answer to the next
      // command: the connection is closed, without QUIT.
      {"a malformed reply closes the connection",
       kOpen + start + ehlo("AUTH LOGIN") +
           Steps{Chose("LOGIN"), C("AUTH LOGIN"), S("33 short"), Closed()},
       "SMTP error (during auth): short response: 33 short"},
      {"an AUTH list from before STARTTLS is forgotten",
       kOpen +
           Steps{Debug("Upgrading connection to SMTP host using STARTTLS"), C("EHLO localhost"),
                 S("250-mx"), S("250-AUTH LOGIN"), S("250 STARTTLS"), C("STARTTLS"), S("220 go"),
                 Handshake(), C("EHLO localhost"), S("250 mx")} +
           start + bye,
       "SMTP error (during auth): no supported authentication mechanism (LOGIN PLAIN): the server "
       "offers none",
       StartTLSConfig()},
  });
}

// EHLO keywords are case-insensitive (RFC 5321 section 2.4): a server that
// lists "size", "Size", "auth" or "8bitmime" gets what one listing them in
// upper case gets.
TEST(SendMailTest, EhloKeywordsInAnyCase) {
  // Asks the composer for the size, so that the expected lines follow any change in how a message
  // is built. The rows only need it to lie above 100 and not above 20000 bytes.
  const auto size = mime::MessageSize(OneRecipient(), {});
  // The rows below dereference the size, which a failed result does not have; so the test stops
  // here.
  ASSERT_TRUE(size);
  // Takes whole lines, not one text, because these rows vary how many extensions the reply lists
  // and in which line each one stands.
  const auto ehlo = [](const Steps& lines) {
    return Steps{Debug("Starting authentication"), C("EHLO localhost"), S("250-mx")} + lines;
  };
  // The same exchange as in kAuth, but without the hello, which each row writes itself.
  const Steps plain = {Chose("PLAIN"), C("AUTH PLAIN AHMyIYPRs7KhncL7"), S("235 ok")};
  // For a MAIL line with parameters; kMail fits only when neither 8BITMIME nor SIZE was listed.
  const auto mail = [](const std::string& line) {
    return Steps{Debug("Sending mail from \"from@example.com\""), C(line), S("250 ok")};
  };
  const std::string from = "MAIL FROM:<from@example.com>";
  // The second parameter row fixes their order, BODY before SIZE. In the last row the log line
  // appears but no MAIL command: the size is compared with the limit of 100 before anything is
  // written, and the session is still good for a QUIT.
  PlayAll({
      {"lower-case auth",
       kOpen + ehlo({S("250 auth LOGIN PLAIN")}) + kLogin + Steps{S("235 ok")} + kMail + kRcpt +
           kData + kEnd + kQuit,
       "ok"},
      {"mixed-case Auth",
       kOpen + ehlo({S("250 Auth PLAIN")}) + plain + kMail + kRcpt + kData + kEnd + kQuit, "ok"},
      {"lower-case size and 8bitmime: both declared",
       kOpen + ehlo({S("250-8bitmime"), S("250-size 20000"), S("250 AUTH PLAIN")}) + plain +
           mail(text::Sprintf("%s BODY=8BITMIME SIZE=%d", from, *size)) + kRcpt + kData + kEnd +
           kQuit,
       "ok"},
      // The message is larger than the server takes: nothing of it goes.
      {"mixed-case Size below the message",
       kOpen + ehlo({S("250-Size 100"), S("250 AUTH PLAIN")}) + plain +
           Steps{Debug("Sending mail from \"from@example.com\"")} + kQuit,
       text::Sprintf("SMTP error (during mail from): message of %d bytes is larger than the "
                     "server's limit of 100 bytes",
                     *size)},
  });
}

// XOAUTH2 and OAUTHBEARER carry the password as the access token. A refused
// token earns a 334 with the server's JSON error, which each mechanism
// answers as it must (an empty line, a lone ^A) before the final reply; the
// failure shows the error's status, never the token.
TEST(SendMailTest, BearerTokens) {
  // The list given here is the set of mechanisms the client may use. Host, port and TLS stay those
  // of SSLConfig, because the OAUTHBEARER response contains the host and the port.
  const auto with = [](std::vector<std::string> auth) {
    Config c = SSLConfig();
    c.auth = std::move(auth);
    return c;
  };
  Config remote_plain = with({"XOAUTH2"});
  // Only the flag changes, so the port remains 465 and the steps expect a plain dial to
  // mx.example.com:465.
  remote_plain.SSL = false;
  // Runs up to the log line of the authentication; the EHLO reply with its AUTH list differs from
  // row to row.
  const Steps ssl_open = {Debug("Opening SSL/TLS connection to SMTP host \"mx.example.com:465\""),
                          Dialed("TLS mx.example.com:465 as mx.example.com"), S("220 mx"),
                          Debug("Starting authentication")};
  const auto ehlo = [](const std::string& auth) {
    return Steps{C("EHLO localhost"), S("250-mx"), S("250 " + auth)};
  };
  const Steps sent = kMail + kRcpt + kData + kEnd + kQuit;
  // Used after an exchange that is over, whether by a final 535 or by a cancel. The session sends
  // this QUIT itself, so no "Sending quit" line comes before it.
  const Steps bye = {C("QUIT"), S("221 bye"), Closed()};
  // base64 of "user=user^Aauth=Bearer secret^A^A"
  const std::string xoauth2 = "AUTH XOAUTH2 dXNlcj11c2VyAWF1dGg9QmVhcmVyIHNlY3JldAEB";
  // base64 of "n,a=user,^Ahost=mx.example.com^Aport=465^Aauth=Bearer secret^A^A"
  const std::string oauthbearer =
      "AUTH OAUTHBEARER bixhPXVzZXIsAWhvc3Q9bXguZXhhbXBsZS5jb20BcG9ydD00NjUBYXV0aD1CZWFyZXIgc2VjcmV0AQE=";
  // base64 of {"status":"400","schemes":"Bearer","scope":"https://mail.google.com/"}
  const std::string google_error =
      "334 eyJzdGF0dXMiOiI0MDAiLCJzY2hlbWVzIjoiQmVhcmVyIiwic2NvcGUiOiJodHRwczovL21haWwuZ29vZ2xlLmNvbS8ifQ==";
  // The status in a failure is taken from the error in the 334, the rest from the final 535. The
  // configured order counts for nothing: with XOAUTH2, LOGIN and OAUTHBEARER allowed, the server's
  // list makes OAUTHBEARER the choice, and where none is offered the text names OAUTHBEARER before
  // XOAUTH2 although the config has them the other way round. The lone ^A is one byte, hence
  // "AQ==".
  PlayAll({
      {"XOAUTH2 accepted",
       ssl_open + ehlo("AUTH LOGIN PLAIN XOAUTH2") +
           Steps{Chose("XOAUTH2"), C(xoauth2), S("235 2.7.0 Accepted")} + sent,
       "ok", with({"XOAUTH2"})},
      {"OAUTHBEARER accepted",
       ssl_open + ehlo("AUTH OAUTHBEARER XOAUTH2") +
           Steps{Chose("OAUTHBEARER"), C(oauthbearer), S("235 2.7.0 Accepted")} + sent,
       "ok", with({"OAUTHBEARER"})},
      {"XOAUTH2 refused: an empty line answers the error",
       ssl_open + ehlo("AUTH XOAUTH2") +
           Steps{Chose("XOAUTH2"), C(xoauth2), S(google_error), C(""),
                 S("535-5.7.8 Username and Password not accepted."), S("535 5.7.8 Learn more")} +
           bye,
       "SMTP error (during auth): 535 5.7.8 Username and Password not accepted.\n5.7.8 Learn more "
       "(the server refused the access token with status \"400\")",
       with({"XOAUTH2"})},
      {"OAUTHBEARER refused: ^A answers the error",
       ssl_open + ehlo("AUTH OAUTHBEARER") +
           Steps{Chose("OAUTHBEARER"), C(oauthbearer),
                 S("334 eyJzdGF0dXMiOiJpbnZhbGlkX3Rva2VuIiwic2NvcGUiOiJtYWlsIn0="), C("AQ=="),
                 S("535 5.7.8 Authentication unsuccessful")} +
           bye,
       "SMTP error (during auth): 535 5.7.8 Authentication unsuccessful (the server refused the "
       "access token with status \"invalid_token\")",
       with({"OAUTHBEARER"})},
      {"a second challenge after the answer is cancelled",
       ssl_open + ehlo("AUTH XOAUTH2") +
           Steps{Chose("XOAUTH2"), C(xoauth2), S(google_error), C(""), S(google_error), C("*"),
                 S("501 cancelled")} +
           bye,
       "SMTP error (during auth): unexpected server challenge", with({"XOAUTH2"})},
      // The allowed mechanisms are taken in the server's order.
      {"several allowed: the server's first among them",
       ssl_open + ehlo("AUTH PLAIN OAUTHBEARER XOAUTH2 LOGIN") +
           Steps{Chose("OAUTHBEARER"), C(oauthbearer), S("235 ok")} + sent,
       "ok", with({"XOAUTH2", "LOGIN", "OAUTHBEARER"})},
      {"only PLAIN allowed, LOGIN listed first",
       ssl_open + ehlo("AUTH LOGIN PLAIN") +
           Steps{Chose("PLAIN"), C("AUTH PLAIN AHMyIYPRs7KhncL7"), S("235 ok")} + sent,
       "ok", with({"PLAIN"})},
      {"none of the allowed offered", ssl_open + ehlo("AUTH PLAIN LOGIN") + bye,
       "SMTP error (during auth): no supported authentication mechanism (OAUTHBEARER XOAUTH2): the "
       "server offers PLAIN LOGIN",
       with({"XOAUTH2", "OAUTHBEARER"})},
      // A token is a credential: never over a plain connection to another host.
      {"a token over a plain connection to a remote host",
       Steps{Debug("Opening unencrypted connection to SMTP host \"mx.example.com:465\""),
             Dialed("mx.example.com:465"), S("220 mx"), Debug("Starting authentication")} +
           ehlo("AUTH XOAUTH2") + Steps{Chose("XOAUTH2")} + bye,
       "SMTP error (during auth): unencrypted connection", remote_plain},
  });
}

// "auth": ["NONE"], for a relay that trusts the client's network: no AUTH
// command, whatever the server offers; MAIL FROM follows the last EHLO. A
// server that wants authentication after all refuses MAIL, an ordinary
// failed send.
TEST(SendMailTest, WithoutAuthentication) {
  // Works on its own copy of the settings, so it can wrap any configuration. The credentials are
  // cleared to show that none are needed.
  const auto none = [](Config c) {
    c.Username.clear();
    c.Password.clear();
    c.auth = {"NONE"};
    return c;
  };
  // Logged before the hello on a plain connection. After STARTTLS the hello has already run, and
  // this line is then followed directly by the mail, with no further EHLO.
  const Steps skip = {Debug("Skipping authentication (auth is NONE)")};
  const Steps sent = kMail + kRcpt + kData + kEnd + kQuit;
  // In the last row the hello fails within its own step, so the result says "during hello", where
  // the usual configuration would report the same refusal as "during auth".
  PlayAll({
      {"no AUTH line", kOpen + skip + Steps{C("EHLO localhost"), S("250 mx")} + sent, "ok",
       none(LocalConfig())},
      {"AUTH offered, none sent", kOpen + skip + kEhlo + sent, "ok", none(LocalConfig())},
      {"after STARTTLS",
       kOpen + Steps{Debug("Upgrading connection to SMTP host using STARTTLS")} + kEhlo +
           Steps{C("STARTTLS"), S("220 go"), Handshake(), C("EHLO localhost"), S("250 mx")} + skip +
           sent,
       "ok", none(StartTLSConfig())},
      {"530 at MAIL",
       kOpen + skip + Steps{C("EHLO localhost"), S("250 mx")} +
           Steps{Debug("Sending mail from \"from@example.com\""), C("MAIL FROM:<from@example.com>"),
                 S("530 5.7.0 Authentication required")} +
           kQuit,
       "SMTP error (during mail from): 530 5.7.0 Authentication required", none(LocalConfig())},
      {"a failed hello: nothing more is sent",
       kOpen + skip +
           Steps{C("EHLO localhost"), S("502 no"), C("HELO localhost"), S("501 nor that"),
                 Debug("Sending quit"), Error("SMTP error (during quit): 501 nor that"), Closed()},
       "SMTP error (during hello): 501 nor that", none(LocalConfig())},
  });
  // The hello runs before the first mail, so that the server's SIZE is known
  // for grouping the files.
  ScriptedServer server(kOpen + skip + Steps{C("EHLO localhost"), S("250-mx"), S("250 SIZE 1000")} +
                        kQuit);
  log::Logger logger(server.log_writer(), log::LevelDebug);
  // Uses Open directly, since SendMail gives no access to the session and its size limit.
  client sender(none(LocalConfig()), &logger, server.NewDialer(), TestLimits());
  auto session = sender.Open();
  ASSERT_TRUE(session) << session.error().text();
  // Read before any mail was sent: without the hello in Prepare the limit would still be unknown
  // here.
  EXPECT_EQ((*session)->size_limit(), 1000u);
  // Destroying the session closes it, which plays the steps of kQuit. It has to happen before the
  // transcript is compared, or those steps would be missing.
  session->reset();
  EXPECT_EQ(server.Script(), server.Transcript());
}

// Lets the server fall silent at each step in turn. The number in the result tells which limit
// ended the wait. Where the message was already accepted, a silent QUIT is logged after 9 ms and
// the result stays "ok".
TEST(SendMailTest, EveryWaitHasItsLimit) {
  const Config ssl = SSLConfig();
  const Config starttls = StartTLSConfig();
  // A stalled server costs one limit: the connection is closed, and the
  // closing steps, which could only fail on it, are skipped.
  PlayAll({
      {"connect", Steps{kOpen[0], kOpen[1], DialFails("")},
       "SMTP dial error: dial: timed out after 1ms"},
      {"TLS connect",
       Steps{Debug("Opening SSL/TLS connection to SMTP host \"mx.example.com:465\""),
             Dialed("TLS mx.example.com:465 as mx.example.com"), DialFails("")},
       "TLS dial error: dial: timed out after 1ms", ssl},
      // Silence on a plain connection: most likely the server waits for a
      // TLS hello.
      {"greeting", Steps{kOpen[0], kOpen[1], TimeOut(), Closed()},
       "SMTP dial error: no greeting from the server: is this an implicit TLS port? set ssl "
       "(read: timed out after 3ms)"},
      {"greeting over TLS",
       Steps{Debug("Opening SSL/TLS connection to SMTP host \"mx.example.com:465\""),
             Dialed("TLS mx.example.com:465 as mx.example.com"), TimeOut(), Closed()},
       "SMTP dial error: read: timed out after 3ms", ssl},
      {"greeting cut short", Steps{kOpen[0], kOpen[1], S("220-mx"), TimeOut(), Closed()},
       "SMTP dial error: read: timed out after 3ms"},
      {"EHLO, and no HELO after it",
       kOpen + Steps{Debug("Starting authentication"), C("EHLO localhost"), TimeOut()} +
           Steps{Closed()},
       "SMTP error (during auth): read: timed out after 9ms"},
      {"STARTTLS handshake",
       kOpen + Steps{Debug("Upgrading connection to SMTP host using STARTTLS")} + kEhlo +
           Steps{C("STARTTLS"), S("220 go"), Handshake(), TimeOut()} + Steps{Closed()},
       "SMTP error (during STARTTLS): tls handshake: timed out after 2ms", starttls},
      {"AUTH, and no cancel after it",
       kOpen + Steps{Debug("Starting authentication")} + kEhlo +
           Steps{Chose("PLAIN"), C("AUTH PLAIN AHMyIYPRs7KhncL7"), TimeOut()} + Steps{Closed()},
       "SMTP error (during auth): read: timed out after 9ms"},
      {"MAIL", kOpen + kAuth + Steps{kMail[0], kMail[1], TimeOut()} + Steps{Closed()},
       "SMTP error (during mail from): read: timed out after 4ms"},
      {"RCPT", kOpen + kAuth + kMail + Steps{kRcpt[0], kRcpt[1], TimeOut()} + Steps{Closed()},
       "SMTP error (during rcpt to): read: timed out after 5ms"},
      {"DATA",
       kOpen + kAuth + kMail + kRcpt + Steps{kData[0], kData[1], TimeOut()} + Steps{Closed()},
       "SMTP error (during data): read: timed out after 6ms"},
      {"writing the end of data",
       kOpen + kAuth + kMail + kRcpt + kData +
           Steps{Debug("Closing data writer"), Message(), C("."), WriteTimeOut(), Closed(),
                 Error("SMTP error (during writer close): write: timed out after 7ms")},
       "write: timed out after 7ms"},
      {"the reply to the end of data",
       kOpen + kAuth + kMail + kRcpt + kData +
           Steps{Debug("Closing data writer"), Message(), C("."), TimeOut(), Closed(),
                 Error("SMTP error (during writer close): read: timed out after 8ms")},
       "read: timed out after 8ms"},
      {"QUIT, after the message was accepted",
       kOpen + kAuth + kMail + kRcpt + kData + kEnd +
           Steps{Debug("Sending quit"), C("QUIT"), TimeOut(), Closed(),
                 Error("SMTP error (during quit): read: timed out after 9ms")},
       "ok"},
  });
}

// Returns an open file of `size` bytes that lives in memory only.
File MemoryFile(const std::string& name, size_t size) {
  // Has no entry in the file system, so nothing needs to be deleted after the test; the memory is
  // freed with the last descriptor.
  UniqueFd fd(memfd_create(name.c_str(), 0));
  std::string content(size, 'x');
  // One call has to store everything. A short write would leave a smaller file than the test
  // believes it sends.
  EXPECT_EQ(write(fd.get(), content.data(), size), static_cast<ssize_t>(size));
  // Writing has moved the offset to the end, from where a reader would find nothing.
  lseek(fd.get(), 0, SEEK_SET);
  // Hands the descriptor over to the File, which closes it. The name is what the failure texts and
  // the attachment show.
  return File(std::move(fd), name);
}

// Whatever goes wrong while the data is open, the final dot must not be sent, because it would
// make the server deliver what it has so far. The steps therefore contain neither "Closing data
// writer" nor QUIT, only the closed connection.
TEST(SendMailTest, AnIncompleteMessageIsNeverEnded) {
  const Steps sent_data = kOpen + kAuth + kMail + kRcpt + kData;
  {
    SCOPED_TRACE("an attachment that cannot be read");
    std::vector<File> files;
    // A directory can be opened for reading, but reading it fails with "Is a directory". The error
    // thus arises in the middle of the message, not before. The path has a folder in it to show
    // that the attachment is named "report.pdf" while the read error gives the whole
    // "inbox/report.pdf".
    files.emplace_back(UniqueFd(open("/", O_RDONLY | O_DIRECTORY)), "inbox/report.pdf");
    // No Message step: the connection closes before any part of this small message is expected at
    // the server.
    const Steps steps =
        sent_data +
        Steps{Closed(), Error("Message could not be written whole; closed the connection "
                              "without ending the data, so that the server discards it")};
    EXPECT_EQ(Expect(steps,
                     "SMTP error (during transmission of attachment \"report.pdf\"): "
                     "read inbox/report.pdf: Is a directory"),
              Play(steps, LocalConfig(), OneRecipient(), files));
  }
  // A large attachment: the first 64 KiB are on their way when it happens.
  for (const Step& failure : {WriteBreak("write: connection reset by peer"), WriteTimeOut()}) {
    // A time-out step has no text of its own. Its wording comes from the limit for writing data, 7
    // ms in TestLimits, while the broken connection reports the text given in the step.
    const std::string text =
        failure.kind == Step::Kind::kWriteTimeOut ? "write: timed out after 7ms" : failure.text;
    SCOPED_TRACE(text);
    std::vector<File> files;
    // 300 KiB are far more than the 64 KiB after which the first write goes out, so that write
    // fails while most of the file is still unread.
    files.push_back(MemoryFile("big.bin", 300 * 1024));
    // The failed write has closed the connection itself. Abandon finds nothing left to close, and
    // the line about a message that could not be written whole is not logged, unlike in the block
    // above.
    const Steps steps = sent_data + Steps{Message(), failure, Closed()};
    EXPECT_EQ(Expect(steps, "SMTP error (during transmission of attachment \"big.bin\"): " + text),
              Play(steps, LocalConfig(), OneRecipient(), files));
  }
}

// A file written to while it is sent (a scan still being saved) must not
// go out cut, and must not count as sent: the transaction is abandoned
// as for a read failure. The server's first look at the message is the
// moment the file grows: during its own read, or after it, before the end.
TEST(SendMailTest, AFileThatChangesIsNeverDelivered) {
  // The big file comes last so that a small one before it has been read to its end when the first
  // data reaches the server. Changing the big file then tests the check during reading, and
  // changing the small one tests the look at every file after all are written.
  const struct {
    std::string name;
    std::vector<std::string> files;  // the last one is big
    std::string changed;
  } cases[] = {
      {"grows while it is read", {"big.bin"}, "big.bin"},
      {"grows after it was read", {"small.txt", "big.bin"}, "small.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<File> files;
    // The vector is filled completely before a reference into it is taken, since a later push_back
    // could move its elements.
    for (const std::string& name : c.files)
      files.push_back(MemoryFile(name, name == "big.bin" ? 300 * 1024 : 3));
    // Stays valid through the send: the client gets a view of the vector and the vector itself is
    // not touched again.
    const File& changed = c.changed == "big.bin" ? files.back() : files.front();
    // Message comes before Closed because part of the mail has already arrived, but no final dot
    // follows it.
    const Steps steps = kOpen + kAuth + kMail + kRcpt + kData +
                        Steps{Message(), Closed(),
                              Error("Message could not be written whole; closed the connection "
                                    "without ending the data, so that the server discards it")};
    ScriptedServer server(steps);
    // Adds one byte just behind the end the file had when it was opened. pwrite leaves the
    // descriptor's offset alone, so the client's own reading goes on undisturbed and only the size
    // gives the change away.
    server.OnMessage(
        [&changed] { EXPECT_EQ(::pwrite(changed.fd(), "y", 1, changed.identity().size), 1); });
    Config config = LocalConfig();
    log::Logger logger(server.log_writer(), log::LevelDebug);
    client sender(config, &logger, server.NewDialer(), TestLimits());
    // Calls the client once instead of using Play, whose second run would start with a file that
    // has already grown.
    Status s = sender.SendMail(OneRecipient(), files);
    (void)WithoutLogs(server.Transcript());  // checks the log lines for credentials
    // Both cases end in the same text but for the name: it makes no difference to the caller when
    // the change was noticed.
    EXPECT_EQ(Expect(steps, "SMTP error (during transmission of attachment \"" + c.changed +
                                "\"): file " + c.changed + " changed while it was sent"),
              server.Transcript() + "=> " + (s ? "ok" : s.error().text()) + "\n");
  }
}

// A client keeps the settings it was made with, address and TLS alike;
// other settings take another client.
TEST(SendMailTest, AddressAndTLSSettingsAreTheClientsOwn) {
  Config config = LocalConfig();
  config.Host = "one.example.com";
  config.Port = 465;
  config.SSL = true;
  // Each dial is refused, which is enough here: the address and the server name passed to the
  // dialer are what the test looks at. There is no logger, so the script has no log lines.
  ScriptedServer server({Dialed("TLS one.example.com:465 as one.example.com"), DialFails("refused"),
                         Dialed("TLS one.example.com:465 as one.example.com"), DialFails("refused"),
                         Dialed("TLS two.example.com:25 as two.example.com"),
                         DialFails("refused")});
  // Copies the settings. The changes made to config further down must not reach this client.
  client c(config, nullptr, server.NewDialer(), TestLimits());
  std::string results;
  results += c.SendMail(OneRecipient(), {}).error().text() + "\n";
  config.Host = "two.example.com";
  config.Port = 25;
  // Still dials one.example.com:465 under that name, although the caller's config now says
  // two.example.com and port 25.
  results += c.SendMail(OneRecipient(), {}).error().text() + "\n";
  // Made after the change, so it dials the new address. SSL is still set, hence a TLS dial to port
  // 25.
  client other(config, nullptr, server.NewDialer(), TestLimits());
  results += other.SendMail(OneRecipient(), {}).error().text() + "\n";
  // The transcript holds the three dials and the results hold the three failures. Joined, they are
  // compared in one check.
  EXPECT_EQ(server.Script() + "TLS dial error: refused\n" + "TLS dial error: refused\n" +
                "TLS dial error: refused\n",
            server.Transcript() + results);
}

// An empty host or a port of 0 leaves no address to dial, and the log shows it as "". The failure
// comes from the dialer, with the prefix of a plain or a TLS dial depending on the ssl flag.
TEST(SendMailTest, NoAddressNoConnection) {
  const struct {
    std::string host;
    uint16_t port;
    bool ssl;
    // Plain text instead of steps: these cases use the real dialer, so the only lines to compare
    // are those of the log and the result.
    std::string steps;
  } cases[] = {
      {"", 25, false,
       "[debug] smtp.SendMail: Opening unencrypted connection to SMTP host \"\"\n"
       "=> SMTP dial error: dial tcp: missing address\n"},
      {"localhost", 0, false,
       "[debug] smtp.SendMail: Opening unencrypted connection to SMTP host \"\"\n"
       "=> SMTP dial error: dial tcp: missing address\n"},
      {"localhost", 0, true,
       "[debug] smtp.SendMail: Opening SSL/TLS connection to SMTP host \"\"\n"
       "=> TLS dial error: dial tcp: missing address\n"},
  };
  for (const auto& c : cases) {
    Config config = LocalConfig();
    config.Host = c.host;
    config.Port = c.port;
    config.SSL = c.ssl;
    // Serves as a place for the log to go and has no script to play, because nothing connects to
    // it.
    ScriptedServer log_only({});
    log::Logger logger(log_only.log_writer(), log::LevelDebug);
    // The one test that goes through NewClient, and with it through the dialer for real
    // connections and the default limits. The missing address ends the call before a connection is
    // tried.
    auto sender = NewClient(config, &logger);
    Status s = sender->SendMail(OneRecipient(), {});
    EXPECT_EQ(c.steps, log_only.Transcript() + "=> " + (s ? "ok" : s.error().text()) + "\n");
  }
}

// Several mails over one session. Play logs each Send's result as
// "[info] mail K: RESULT", and "[info] accepted K" from the hook, so the
// transcript shows which mail each line belongs to.
struct SessionCase {
  std::string name;
  Steps steps;
  int mails;                  // Send calls before Close
  std::string closed = "ok";  // what Close returns
};

// Sends the same mail c.mails times without stopping at a failure, since what the session does
// after one is part of the test. The result at the end is that of Close; the results of the mails
// are in the log.
std::string PlaySession(const SessionCase& c) {
  ScriptedServer server(c.steps);
  log::Logger logger(server.log_writer(), log::LevelDebug);
  client sender(LocalConfig(), &logger, server.NewDialer(), TestLimits());
  auto session = sender.Open();
  // A session that did not open ends the case with the failure of Open, in the form that Expect
  // produces.
  if (!session) return server.Transcript() + "=> " + session.error().text() + "\n";
  for (int k = 1; k <= c.mails; ++k) {
    // The hook reads k while Send is still running, so the number it logs is that of the current
    // mail.
    Status s = (*session)->Send(OneRecipient(), {}, {}, [&] { logger.Infof("accepted %d", k); });
    // Logged once Send has returned. For a good mail it therefore follows "accepted", which the
    // hook wrote before Send returned.
    logger.Infof("mail %d: %s", k, s ? std::string("ok") : s.error().text());
  }
  // Only this first Close can report a failed QUIT. The check on the second one expects success
  // even then, because the connection is closed by that time.
  Status closed = (*session)->Close();
  // A second Close, and the end of the session, send nothing more.
  EXPECT_TRUE((*session)->Close());
  // Runs the destructor, which calls Close once more. It comes before the transcript is read, so
  // that a second QUIT would show up as an extra line.
  session->reset();
  return server.Transcript() + "=> " + (closed ? std::string("ok") : closed.error().text()) + "\n";
}

Step Info(const std::string& text) { return Log("[info] " + text); }

// A transaction that ends at the server's 250 to the data, with the hook
// for mail `k`.
Steps Accepted(int k) {
  // Replaces kEnd, whose "accepted" line has no number. The two lines at the end fix the order:
  // first the hook, then the return of Send.
  return kMail + kRcpt + kData +
         Steps{Debug("Closing data writer"),
               Message(),
               C("."),
               S("250 queued"),
               Info(text::Sprintf("accepted %d", k)),
               Info(text::Sprintf("mail %d: ok", k))};
}

TEST(MailSessionTest, MailAfterMail) {
  // Appears once in each case, however many mails follow: connection, hello and authentication are
  // not repeated.
  const Steps start = kOpen + kAuth;
  // A refusal that leaves the connection usable, so the session sends no third mail but still says
  // QUIT.
  const Steps refused_from = {Debug("Sending mail from \"from@example.com\""),
                              C("MAIL FROM:<from@example.com>"), S("552 mailbox full")};
  // Comes from the session itself, without a line to the server. The steps show this by having
  // nothing between the results of mail 2 and mail 3.
  const std::string after = "mail 3: smtp: no more mail on a session after a failed one";
  // In the row where the server hangs up, the connection is closed while mail 2 is sent. Close
  // then finds nothing to do and returns "ok", and neither a QUIT nor its log line is expected.
  const std::vector<SessionCase> cases = {
      {"three mails, each from MAIL FROM on, no RSET",
       start + Accepted(1) + Accepted(2) + Accepted(3) + kQuit, 3},
      {"mail 2 refused at MAIL FROM: mail 1 stays accepted, mail 3 sends nothing, QUIT",
       start + Accepted(1) + refused_from +
           Steps{Info("mail 2: SMTP error (during mail from): 552 mailbox full"), Info(after)} +
           kQuit,
       3},
      {"mail 2 refused at the end of its data: no hook for it",
       start + Accepted(1) + kMail + kRcpt + kData +
           Steps{Debug("Closing data writer"), Message(), C("."), S("554 rejected"),
                 Error("SMTP error (during writer close): 554 rejected"),
                 Info("mail 2: 554 rejected"), Info(after)} +
           kQuit,
       3},
      {"the server hangs up after mail 1's 250: no QUIT",
       start + Accepted(1) +
           Steps{Debug("Sending mail from \"from@example.com\""), C("MAIL FROM:<from@example.com>"),
                 Hangup(), Closed(),
                 Info("mail 2: SMTP error (during mail from): read: "
                      "connection closed by the server"),
                 Info(after)},
       3},
      {"a session with no mail QUITs", start + kQuit, 0},
      {"a refused QUIT fails Close only",
       start + Accepted(1) +
           Steps{Debug("Sending quit"), C("QUIT"), S("500 what"), Closed(),
                 Error("SMTP error (during quit): 500 what")},
       1, "500 what"},
  };
  for (const SessionCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The result compared here is what Close returned. It differs from "ok" in the row with the
    // refused QUIT, where the mail itself still counts as sent.
    EXPECT_EQ(Expect(c.steps, c.closed), PlaySession(c));
  }
}

// What SIZE lists after the hello exchange is the caller's to honour.
TEST(MailSessionTest, SizeLimitOfTheServer) {
  // A limit counts only when it is a complete number: "many" and "1000x" give 0, as does a SIZE
  // without a value, and the caller treats them like a server that lists none.
  const struct {
    std::string size_line;
    uint64_t want;
  } cases[] = {
      {"", 0},         {"250-SIZE 1000", 1000}, {"250-SIZE 0", 0},  // RFC 1870: 0 is no limit
      {"250-SIZE", 0}, {"250-SIZE many", 0},    {"250-SIZE 1000x", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size_line);
    Steps ehlo = {C("EHLO localhost"), S("250-mx")};
    // Placed before the AUTH line, which ends the reply. An empty text adds no line at all, so
    // that the server does not mention SIZE.
    if (!c.size_line.empty()) ehlo.push_back(S(c.size_line));
    ehlo.push_back(S("250 AUTH PLAIN"));
    ScriptedServer server(kOpen + Steps{Debug("Starting authentication")} + ehlo +
                          Steps{Chose("PLAIN"), C("AUTH PLAIN AHMyIYPRs7KhncL7"), S("235 ok")} +
                          kQuit);
    log::Logger logger(server.log_writer(), log::LevelDebug);
    client sender(LocalConfig(), &logger, server.NewDialer(), TestLimits());
    auto session = sender.Open();
    ASSERT_TRUE(session) << session.error().text();
    EXPECT_EQ((*session)->size_limit(), c.want);
    // Closes the session through its destructor, so that the QUIT at the end of the script is
    // played before the comparison.
    session->reset();
    EXPECT_EQ(server.Script(), server.Transcript());
  }
}

// A client with SendMail only: each mail is a call of its own, and after a
// failure no more calls are made.
TEST(MailSessionTest, SendMailOnlyClientSendsMailByMail) {
  // Implements the single pure virtual method and inherits Open, which wraps the client in a
  // session that calls this SendMail. The session refers to the client, so calls is declared first
  // and destroyed last.
  struct Calls final : Client {
    std::vector<std::string> subjects;
    Status SendMail(const mime::Mail& mail, std::span<File>, const mime::SendOptions&,
                    const std::function<void()>& accepted) override {
      // Recorded before the outcome is decided, so that a refused call is counted too.
      subjects.push_back(mail.Subject);
      // Fails without calling the hook, as a client must when the server did not accept the mail.
      if (mail.Subject == "refused") return Fail("554 no");
      if (accepted) accepted();
      return {};
    }
  } calls;
  auto session = calls.Open();
  ASSERT_TRUE(session);
  // This session has no connection to ask, so it names no limit.
  EXPECT_EQ((*session)->size_limit(), 0u);
  int accepted = 0;
  std::string results;
  for (const char* subject : {"one", "refused", "three"}) {
    mime::Mail mail = OneRecipient();
    mail.Subject = subject;
    // The hook goes through the session to SendMail unchanged; the fake calls it for an accepted
    // mail.
    Status s = (*session)->Send(mail, {}, {}, [&] { ++accepted; });
    results += (s ? std::string("ok") : s.error().text()) + "\n";
  }
  EXPECT_EQ(results, "ok\n554 no\nsmtp: no more mail on a session after a failed one\n");
  // "three" is missing: after the failure the session answers by itself and does not call the
  // client again.
  EXPECT_EQ(calls.subjects, (std::vector<std::string>{"one", "refused"}));
  EXPECT_EQ(accepted, 1);
  // There is nothing to close, as each call stands for a whole conversation; Close succeeds even
  // after a failed mail.
  EXPECT_TRUE((*session)->Close());
}

}  // namespace
}  // namespace filecourier::smtp
