// The program's promise under faults, end to end: a file leaves the source
// folder only after the server answered 250 to the end of a message that
// carried it whole. Each cell of the matrix stages one fault at one step of
// the dialogue with our scripted server, runs the program (with time limits
// of its test build, so that a silent server costs a second), checks what it
// printed and what it left, then lets the program deliver the rest to a
// healthy server and counts how often each file arrived.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <re2/re2.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/unique_fd.h"
#include "tests/app_fixture.h"
#include "tests/certificates.h"
#include "tests/child_process.h"
#include "tests/fake_smtp_server.h"
#include "tests/mime_readback.h"
#include "tests/program_fixture.h"
#include "tests/smtp_server.h"
#include "tests/temp_folder.h"
#include "text/format.h"

namespace filecourier {
namespace {

using fixture::ChildProcess;
using fixture::FakeSmtpServer;
using fixture::FakeStep;
using fixture::kPassword;
using fixture::kUser;
using fixture::ReadLine;
using fixture::ReadUntil;
using fixture::Send;
using fixture::SmtpServer;
using nlohmann::json;
using std::chrono::milliseconds;

// The limit of every wait in a cell that stages a silent server, and in the
// others, where no wait may run out.
constexpr milliseconds kShortLimit(1000);
constexpr milliseconds kLongLimit(20'000);
// Bounds one start of the program whatever happens.
constexpr auto kRunLimit = std::chrono::seconds(60);
// How a failed pass names its failure.
constexpr char kFailed[] = "Failed to send mail: ";

using fixture::Outcome;

using fixture::CutStamps;

// The lines of `text` that are not at debug level.
std::string NotDebug(const std::string& text) {
  std::string out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("[debug]")) out += line + "\n";
  }
  return out;
}

// Each attachment of a received message, as Python's email package decodes
// it: file name bytes to content.
std::multimap<std::string, std::string> Attachments(const std::string& message) {
  std::multimap<std::string, std::string> out;
  auto lines = fixture::ReadBackMime(message);
  EXPECT_TRUE(lines) << lines.error().text();
  if (!lines) return out;
  for (const fixture::MimeLine& line : *lines) {
    if (line.kind == fixture::MimeLine::Kind::kAttachment) out.emplace(line.name, line.value);
  }
  return out;
}

// The message in what a client sent to our scripted server: from after
// "DATA" to the end-of-data line, dot-stuffing undone; empty when the data
// never ended.
std::string MessageIn(const std::string& dialogue) {
  const size_t start = dialogue.find("\r\nDATA\r\n");
  if (start == std::string::npos) return "";
  const size_t end = dialogue.find("\r\n.\r\n", start + 8);
  if (end == std::string::npos) return "";
  std::string message = dialogue.substr(start + 8, end + 2 - start - 8);
  RE2::GlobalReplace(&message, "(?m)^\\.", "");
  return message;
}

// Checks that `got` holds the bytes of `want`, without printing megabytes.
void ExpectSame(const std::string& got, const std::string& want, const std::string& what) {
  if (got == want) return;
  size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
  ADD_FAILURE() << what << ": " << got.size() << " bytes instead of " << want.size()
                << ", the first difference at byte " << at;
}

// The regular files in `folder`: name to content.
std::map<std::string, std::string> FilesIn(const std::string& folder) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    if (entry.is_regular_file(ec)) {
      out[entry.path().filename().string()] = fixture::ReadFile(entry.path()).value_or("");
    }
  }
  return out;
}

// Checks that `folder` holds exactly the files of `want`, byte for byte.
void ExpectFolder(const std::string& folder, const std::map<std::string, std::string>& want) {
  const auto got = FilesIn(folder);
  std::string got_names, want_names;
  for (const auto& [name, content] : got) got_names += name + "\n";
  for (const auto& [name, content] : want) want_names += name + "\n";
  EXPECT_EQ(got_names, want_names) << "in " << folder;
  for (const auto& [name, content] : want) {
    if (got.contains(name)) ExpectSame(got.at(name), content, folder + "/" + name);
  }
}

// A loopback port where a connect attempt never completes: the listener's
// queue is full and it never accepts, so the kernel drops further SYNs.
class FullBacklog {
 public:
  FullBacklog() : listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(::listen(listener_.get(), 0), 0);
    EXPECT_EQ(::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port_ = ntohs(addr.sin_port);
    // A queue of length 0 still holds one connection; two leave no doubt.
    for (UniqueFd& filler : fillers_) {
      filler.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
      (void)::connect(filler.get(), reinterpret_cast<sockaddr*>(&addr), len);
    }
  }
  uint16_t port() const { return port_; }

 private:
  UniqueFd listener_;
  UniqueFd fillers_[2];
  uint16_t port_ = 0;
};

// A loopback port bound by no listener: a connect attempt is refused.
class ClosedPort {
 public:
  ClosedPort() : socket_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // Bound but not listening, the port stays ours and refuses.
    EXPECT_EQ(::bind(socket_.get(), reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(::getsockname(socket_.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port_ = ntohs(addr.sin_port);
  }
  uint16_t port() const { return port_; }

 private:
  UniqueFd socket_;
  uint16_t port_ = 0;
};

enum class Mode { kPlain, kStartTLS, kImplicitTLS };

// kEvent: the server is healthy, but the test acts on the files or starts
// another pass at a stage, while the client waits for the server.
enum class Fault { kRefusal, kDrop, kSilence, kEvent };

// One row of the matrix: a stage of the dialogue, and what each fault there
// leaves.
struct Stage {
  Mode mode;
  std::string stage;
  std::vector<FakeStep> refusal{};  // empty: no refusal at this stage
  // The last line of the run is "[error] " + `failed` + the fault's text.
  std::string failed{}, refused{}, dropped{}, silent{};
  bool big = false;        // a 16 MiB file joins, so the data outgrows the socket buffers
  bool committed = false;  // the server took the message before the fault
  bool answered = false;   // and its 250 reached the client
  // kEvent only: what happens at the stage; the last line of the run ("" for
  // none); the files that stay although the server accepted them.
  std::function<void()> event{};
  std::string evented{};
  std::vector<std::string> kept{};
  std::string note{};  // tells rows of one stage apart
};

// What the cells share: a healthy server per mode, the messages each has
// delivered so far, and the counts the matrix prints.
struct Tally {
  std::map<Mode, std::optional<fixture::SmtpServer>> healthy;
  std::map<Mode, size_t> delivered;
  int cells = 0, duplicates = 0, lost = 0;
};

// A folder's regular files, name to content.
using Files = std::map<std::string, std::string>;

class FaultMatrixTest : public PassFolderTest {
 protected:
  static void SetUpTestSuite() {
    auto ca = fixture::TestCA::Create();
    ASSERT_TRUE(ca) << ca.error().text();
    auto cert = ca->Issue("server", {"localhost"});
    ASSERT_TRUE(cert) << cert.error().text();
    ca_ = new fixture::TestCA(std::move(*ca));
    cert_ = new fixture::CertFiles(*cert);
  }
  static void TearDownTestSuite() {
    delete cert_;
    delete ca_;
  }

  // A configuration for a server at `port` in `mode` that sends the files
  // of "src" ending in .txt and moves them to "out".
  static json Config(uint16_t port, Mode mode) {
    json smtp = {{"host", mode == Mode::kPlain ? "127.0.0.1" : "localhost"},
                 {"port", port},
                 {"username", kUser},
                 {"password", kPassword}};
    if (mode == Mode::kStartTLS) smtp["tls"] = true;
    if (mode == Mode::kImplicitTLS) smtp["ssl"] = true;
    return {
        {"smtp", smtp},
        {"mail",
         {{"from", "courier@example.org"},
          {"to", json::array({"ops@example.org"})},
          {"copy", json::array({"cc@example.org"})},
          {"blind_copy", json::array({"bcc@example.org"})},
          {"subject", "Files"},
          {"body", "body\n"}}},
        {"files",
         {{"source", "src"},
          {"source_regex", "\\.txt$"},
          {"move_source_files", true},
          {"destination", "out"}}},
    };
  }

  // Writes `config` into the temporary folder; returns the command line of
  // `binary` with it at debug level and a log file.
  static std::vector<std::string> Command(const std::string& binary, const json& config) {
    std::ofstream(At("config.json")) << config.dump();
    return {binary, "-config", "config.json", "-log", "run.log", "-debug"};
  }

  // Options for a run in the temporary folder, where its configuration names
  // its files, with "TZ=UTC0" and `env` added to the environment.
  static fixture::ChildOptions InFolder(std::vector<std::string> env = {}) {
    env.insert(env.begin(), "TZ=UTC0");
    return {.env = std::move(env), .dir = At("")};
  }

  // InFolder() for a run that trusts our CA and limits every SMTP wait to
  // `limit` when the binary honours it.
  static fixture::ChildOptions Options(milliseconds limit) {
    return InFolder({"SSL_CERT_FILE=" + ca_->ca_file(),
                     "FILECOURIER_TEST_LIMIT_MS=" + std::to_string(limit.count())});
  }

  // Starts `binary` with `config` as Command() and Options() say.
  static Result<ChildProcess> Start(const std::string& binary, const json& config,
                                    milliseconds limit) {
    return ChildProcess::Start(Command(binary, config), Options(limit));
  }

  // Cuts each line's stamp off `out`; checks that neither `out` nor the log
  // file holds a credential of `config`, plain or in base64; removes the
  // configuration and the log file.
  static void Finish(const json& config, std::string& out) {
    std::string log_file = fixture::ReadFile(At("run.log")).value_or("");
    CutStamps(out);
    CutStamps(log_file);
    fixture::ExpectNoCredential(config, out, "the output");
    fixture::ExpectNoCredential(config, log_file, "the log file");
    std::remove(At("config.json").c_str());
    std::remove(At("run.log").c_str());
  }

  // Runs `binary` as Start does and waits for its end, as RunPass says.
  static Outcome Run(const std::string& binary, const json& config, milliseconds limit) {
    return fixture::RunPass(config, {binary, "-config", "config.json", "-log", "run.log", "-debug"},
                            Options(limit), "run.log");
  }

  // Runs one cell: fills the folder, stages `fault` at `s` on our scripted
  // server, checks what the program printed and left, then lets it deliver
  // the rest to the healthy server and checks how often each file arrived.
  void RunCell(const Stage& s, Fault fault, Tally& tally);
  // Counts in `arrived`, by content, the attachments of `message`; each must
  // be a version of a file as it was or as the cell's event left it.
  void CountArrivals(const std::string& message, const Files& originals,
                     std::map<std::string, int>& arrived);
  // Each file arrived once, twice only when the server took it and its 250
  // was lost; a version an event replaced arrived when the server took it.
  void ExpectEachOnce(const Stage& s, const Files& originals,
                      const std::map<std::string, int>& arrived, Tally& tally);

  // The source files as the cell's event leaves them: what must end up sent.
  Files current_;

  static fixture::TestCA* ca_;
  static fixture::CertFiles* cert_;
};

fixture::TestCA* FaultMatrixTest::ca_ = nullptr;
fixture::CertFiles* FaultMatrixTest::cert_ = nullptr;

// One exchange of a healthy dialogue: what the server reads, then its answer.
struct Exchange {
  std::string stage;
  std::vector<FakeStep> reads;
  std::vector<FakeStep> answer;
};

// The healthy dialogue of our scripted server in `mode`, stage by stage.
std::vector<Exchange> HealthyDialogue(Mode mode, const fixture::CertFiles& cert) {
  const std::string ehlo = "250-fake\r\n250-8BITMIME\r\n250 AUTH PLAIN\r\n";
  std::vector<Exchange> d;
  if (mode == Mode::kImplicitTLS) d.push_back({"TLS handshake", {}, {fixture::StartTLS(cert)}});
  d.push_back({"greeting", {}, {Send("220 fake ESMTP\r\n")}});
  if (mode == Mode::kStartTLS) {
    d.push_back({"EHLO", {ReadLine()}, {Send("250-fake\r\n250 STARTTLS\r\n")}});
    d.push_back({"STARTTLS", {ReadLine()}, {Send("220 2.0.0 ready\r\n")}});
    d.push_back({"TLS handshake", {}, {fixture::StartTLS(cert), ReadLine(), Send(ehlo)}});
  } else {
    d.push_back({"EHLO", {ReadLine()}, {Send(ehlo)}});
  }
  d.push_back({"AUTH", {ReadLine()}, {Send("235 2.7.0 accepted\r\n")}});
  d.push_back({"MAIL", {ReadLine()}, {Send("250 2.1.0 ok\r\n")}});
  for (const char* rcpt : {"RCPT 1", "RCPT 2", "RCPT 3"}) {
    d.push_back({rcpt, {ReadLine()}, {Send("250 2.1.5 ok\r\n")}});
  }
  d.push_back({"DATA", {ReadLine()}, {Send("354 go ahead\r\n")}});
  d.push_back({"middle of the data", {ReadUntil("Content-Disposition: attachment")}, {}});
  d.push_back({"end of data", {ReadUntil("\r\n.\r\n")}, {Send("250 2.0.0 queued\r\n")}});
  d.push_back({"QUIT", {ReadLine()}, {Send("221 2.0.0 bye\r\n"), fixture::Close()}});
  return d;
}

// The name of a cell: "plain, AUTH, refusal".
std::string CellName(const Stage& s, Fault fault) {
  const char* fault_name[] = {"refusal", "drop", "silence", "event"};
  return text::Sprintf(
      "%s, %s, %s",
      s.mode == Mode::kPlain      ? "plain"
      : s.mode == Mode::kStartTLS ? "STARTTLS"
                                  : "implicit TLS",
      s.stage + (s.note.empty() ? "" : ", " + s.note) +
          (s.committed && !s.answered ? ", after the server took the message" : ""),
      fault_name[static_cast<int>(fault)]);
}

// Whether the row `s` has a cell for `fault`.
bool HasCell(const Stage& s, Fault fault) {
  if ((fault == Fault::kEvent) != static_cast<bool>(s.event)) return false;
  if (fault == Fault::kRefusal && s.refusal.empty() && s.stage != "connect") return false;
  return !(fault == Fault::kDrop && s.dropped.empty()) &&
         !(fault == Fault::kSilence && s.silent.empty());
}

// The script of our server for a cell: the healthy dialogue up to the
// stage, then the fault, or the event and the healthy rest. None when the
// dialogue has no such stage.
std::optional<std::vector<FakeStep>> CellScript(const Stage& s, Fault fault,
                                                const fixture::CertFiles& cert) {
  std::vector<FakeStep> script;
  bool reached = s.stage == "connect";
  for (const Exchange& e : HealthyDialogue(s.mode, cert)) {
    if (reached) break;
    script.insert(script.end(), e.reads.begin(), e.reads.end());
    reached = e.stage == s.stage;
    if (!reached) script.insert(script.end(), e.answer.begin(), e.answer.end());
  }
  if (!reached) return std::nullopt;
  // A TLS client speaks first: the ClientHello's record header.
  if (s.stage == "TLS handshake") script.push_back(ReadUntil(std::string("\x16\x03", 2)));
  if (fault == Fault::kEvent) {
    script.push_back(fixture::Call(s.event));
    bool after = false;
    for (const Exchange& e : HealthyDialogue(s.mode, cert)) {
      if (after) script.insert(script.end(), e.reads.begin(), e.reads.end());
      if (after || e.stage == s.stage)
        script.insert(script.end(), e.answer.begin(), e.answer.end());
      after = after || e.stage == s.stage;
    }
  } else if (fault == Fault::kRefusal) {
    script.insert(script.end(), s.refusal.begin(), s.refusal.end());
    script.insert(script.end(), {ReadLine(), Send("221 2.0.0 bye\r\n"), fixture::Close()});
  } else if (fault == Fault::kDrop) {
    if (s.stage == "greeting") {
      script.insert(script.end(), {Send("220 fa"), fixture::Close()});
    } else {
      script.push_back(fixture::Reset());
    }
  } else if (s.stage == "middle of the data") {
    script.push_back(fixture::Stall());
  }
  return script;
}

// Checks the cell's output: its last line (debug lines aside) says why,
// and any line before it is an error of the closing steps.
void ExpectLastLine(const std::string& out, const Stage& s, Fault fault, uint16_t port) {
  const std::string why = fault == Fault::kRefusal   ? s.refused
                          : fault == Fault::kDrop    ? s.dropped
                          : fault == Fault::kSilence ? s.silent
                                                     : "";
  std::string lines = NotDebug(out), last = lines;
  if (size_t end = lines.rfind('\n', lines.size() - 2); end != std::string::npos) {
    last = lines.substr(end + 1);
    lines.resize(end + 1);
    EXPECT_TRUE(RE2::FullMatch(lines, R"((\[error\] smtp\.SendMail: .*\n)*)")) << lines;
  }
  std::string failed = s.failed;
  RE2::GlobalReplace(&failed, "PORT", std::to_string(port));
  const std::string expected =
      fault == Fault::kEvent ? s.evented : "[error] " + failed + why + "\n";
  if (s.stage == "connect" && fault == Fault::kDrop) {
    // The reset reaches the client while it still connects, or at its first read.
    EXPECT_THAT(last, testing::AnyOf(expected, std::string("[error] ") + kFailed +
                                                   "SMTP dial error: read: " + why + "\n"));
  } else {
    EXPECT_EQ(last, expected);
  }
}

void FaultMatrixTest::RunCell(const Stage& s, Fault fault, Tally& tally) {
  ResetFolder();
  Put("src/a.txt", std::string("\0\xff.\r\n.x\n", 8));
  Put("src/b.txt", "second\n");
  if (s.big) Put("src/big.txt", std::string(16 << 20, 'x'));
  const Files originals = FilesIn(At("src"));
  current_ = originals;
  auto script = CellScript(s, fault, *cert_);
  ASSERT_TRUE(script) << "no such stage";
  std::optional<FakeSmtpServer> fake;
  std::optional<ClosedPort> closed;
  std::optional<FullBacklog> full;
  uint16_t port;
  if (s.stage == "connect" && fault != Fault::kDrop) {
    port = fault == Fault::kRefusal ? closed.emplace().port() : full.emplace().port();
  } else {
    port = fake.emplace(*script).port();
  }
  const milliseconds limit = fault == Fault::kSilence ? kShortLimit : kLongLimit;
  Outcome run = Run(FILECOURIER_SHORT_LIMITS_BINARY, Config(port, s.mode), limit);
  const std::string dialogue = fake ? fake->Finish() : "";
  EXPECT_EQ(run.status, 0);
  ExpectLastLine(run.out, s, fault, port);
  // Only the staged silence may run out a limit, and only once.
  EXPECT_LT(run.elapsed, fault == Fault::kSilence ? 2 * kShortLimit : kLongLimit);

  // Arrivals by content: every version of a file has its own.
  std::map<std::string, int> arrived;
  if (s.committed) CountArrivals(MessageIn(dialogue), originals, arrived);
  // After the first run: what the server accepted has left, but for what
  // the disposal had to keep.
  Files left, moved;
  for (const auto& [name, content] : current_) {
    const bool kept = std::find(s.kept.begin(), s.kept.end(), name) != s.kept.end();
    (s.answered && !kept ? moved : left)[name] = content;
  }
  ExpectFolder(At("src"), left);
  ExpectFolder(At("out"), moved);

  // What the fault left, delivered by the program to a healthy server.
  SmtpServer& server = *tally.healthy[s.mode];
  Outcome second = Run(FILECOURIER_BINARY, Config(server.port(), s.mode), kLongLimit);
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(NotDebug(second.out), "");
  auto messages = server.Messages();
  ASSERT_TRUE(messages) << messages.error().text();
  size_t& delivered = tally.delivered[s.mode];
  ASSERT_EQ(messages->size(), delivered + (left.empty() ? 0 : 1)) << server.Log();
  for (; delivered < messages->size(); ++delivered) {
    CountArrivals((*messages)[delivered].data, originals, arrived);
  }
  ExpectFolder(At("src"), {});
  ExpectFolder(At("out"), current_);
  ExpectEachOnce(s, originals, arrived, tally);
}

void FaultMatrixTest::CountArrivals(const std::string& message, const Files& originals,
                                    std::map<std::string, int>& arrived) {
  for (const auto& [name, content] : Attachments(message)) {
    ++arrived[content];
    EXPECT_TRUE((originals.contains(name) && originals.at(name) == content) ||
                (current_.contains(name) && current_.at(name) == content))
        << name << " arrived cut or changed: " << content.size() << " bytes";
  }
}

void FaultMatrixTest::ExpectEachOnce(const Stage& s, const Files& originals,
                                     const std::map<std::string, int>& arrived, Tally& tally) {
  const auto times = [&](const std::string& content) {
    auto it = arrived.find(content);
    return it == arrived.end() ? 0 : it->second;
  };
  for (const auto& [name, content] : current_) {
    EXPECT_EQ(times(content), s.committed && !s.answered ? 2 : 1) << name;
    if (times(content) == 0) ++tally.lost;
    if (times(content) > 1) ++tally.duplicates;
  }
  for (const auto& [name, content] : originals) {
    if (current_.at(name) != content) {
      EXPECT_EQ(times(content), s.committed ? 1 : 0) << name;
    }
  }
}

// Every stage of the dialogue, every fault. A refused step is followed by
// the client's QUIT, answered; a dropped connection is reset (at the
// greeting: a line cut off, then closed in order); a silent server sends
// nothing more, or at the middle of the data stops reading too. Two rows
// are not faults of a stage but of the moment after the server took the
// message: its 250 is lost, so the program must keep the files and a
// second delivery is the price. The last rows are events in the source
// folder while the dialogue runs.
TEST_F(FaultMatrixTest, EveryStageEveryFault) {
  constexpr char kReset[] = "read: connection reset by peer";
  constexpr char kTimedOut[] = "read: timed out after 1s";
  const std::string alert("\x15\x03\x03\x00\x02\x02\x28", 7);  // fatal handshake_failure
  const Stage stages[] = {
      // clang-format off
      {Mode::kPlain, "connect", {}, kFailed + std::string("SMTP dial error: dial tcp 127.0.0.1:PORT: "),
       "connection refused", "connection reset by peer", "timed out after 1s"},
      {Mode::kPlain, "greeting", {Send("554 5.3.2 no service\r\n")}, kFailed + std::string("SMTP dial error: "),
       "554 5.3.2 no service", "read: connection closed by the server",
       "no greeting from the server: is this an implicit TLS port? set ssl (read: timed out after 1s)"},
      {Mode::kPlain, "EHLO", {Send("550 5.5.1 no EHLO\r\n"), ReadLine(), Send("550 5.5.1 no HELO\r\n")},
       kFailed + std::string("SMTP error (during auth): "), "550 5.5.1 no HELO", kReset, kTimedOut},
      {Mode::kStartTLS, "STARTTLS", {Send("454 4.7.0 TLS not available\r\n")},
       kFailed + std::string("SMTP error (during STARTTLS): "), "454 4.7.0 TLS not available", kReset,
       kTimedOut},
      {Mode::kStartTLS, "TLS handshake", {Send(alert)},
       kFailed + std::string("SMTP error (during STARTTLS): tls handshake: "),
       "sslv3 alert handshake failure", "connection reset by peer", "timed out after 1s"},
      {Mode::kImplicitTLS, "TLS handshake", {Send(alert)},
       kFailed + std::string("TLS dial error: tls handshake: "), "sslv3 alert handshake failure",
       "connection reset by peer", "timed out after 1s"},
      {Mode::kPlain, "AUTH", {Send("535 5.7.8 credentials invalid\r\n")},
       kFailed + std::string("SMTP error (during auth): "), "535 5.7.8 credentials invalid", kReset,
       kTimedOut},
      {Mode::kPlain, "MAIL", {Send("550 5.7.1 sender refused\r\n")},
       kFailed + std::string("SMTP error (during mail from): "), "550 5.7.1 sender refused", kReset,
       kTimedOut},
      {Mode::kPlain, "RCPT 1", {Send("550 5.1.1 no such user\r\n")},
       kFailed + std::string("SMTP error (during rcpt to): "), "550 5.1.1 no such user", kReset, kTimedOut},
      {Mode::kPlain, "RCPT 2", {Send("550 5.1.1 no such user\r\n")},
       kFailed + std::string("SMTP error (during rcpt to): "), "550 5.1.1 no such user", kReset, kTimedOut},
      {Mode::kPlain, "RCPT 3", {Send("550 5.1.1 no such user\r\n")},
       kFailed + std::string("SMTP error (during rcpt to): "), "550 5.1.1 no such user", kReset, kTimedOut},
      {Mode::kPlain, "DATA", {Send("554 5.5.1 no valid recipients\r\n")},
       kFailed + std::string("SMTP error (during data): "), "554 5.5.1 no valid recipients", kReset,
       kTimedOut},
      // The refusal comes while the data still flows.
      {Mode::kPlain, "middle of the data", {Send("554 5.3.4 message too big\r\n"), ReadUntil("\r\n.\r\n")},
       kFailed, "server replied before the end of the data: 554 5.3.4 message too big",
       "SMTP error (during transmission of attachment \"big.txt\"): write: connection reset by peer",
       "SMTP error (during transmission of attachment \"big.txt\"): write: timed out after 1s", true},
      // A 250 while the data still flows, and the true answer after its end:
      // no reply may come before the end of data.
      {.mode = Mode::kPlain,
       .stage = "middle of the data",
       .refusal = {Send("250 2.0.0 queued early\r\n"), ReadUntil("\r\n.\r\n"),
                   Send("554 5.7.1 refused after all\r\n")},
       .failed = kFailed,
       .refused = "server replied before the end of the data: 250 2.0.0 queued early",
       .big = true,
       .note = "early 250"},
      {Mode::kPlain, "end of data", {Send("554 5.7.1 message refused\r\n")}, kFailed,
       "554 5.7.1 message refused", kReset, kTimedOut},
      {Mode::kPlain, "end of data", {}, kFailed, "", kReset, kTimedOut, false, true, false},
      // The message was accepted: the QUIT failure is logged, the pass goes on.
      {Mode::kPlain, "QUIT", {Send("500 5.5.1 QUIT refused\r\n")},
       "smtp.SendMail: SMTP error (during quit): ", "500 5.5.1 QUIT refused", kReset, kTimedOut, false,
       true, true},
      {Mode::kImplicitTLS, "QUIT", {Send("500 5.5.1 QUIT refused\r\n")},
       "smtp.SendMail: SMTP error (during quit): ", "500 5.5.1 QUIT refused", kReset, kTimedOut, false,
       true, true},
      // A writer still busy with a file while it is sent: the mail is
      // abandoned before its end, and the next pass sends the whole file.
      {.mode = Mode::kPlain,
       .stage = "middle of the data",
       .big = true,
       .event =
           [&] {
             std::ofstream(At("src/a.txt"), std::ios::app) << "more";
             current_["a.txt"] += "more";
           },
       .evented = "[error] Failed to send mail: SMTP error (during transmission of attachment "
                  "\"a.txt\"): file src/a.txt changed while it was sent\n"},
      // A new scan saved under the name of a sent file, before the server's
      // 250: the disposal leaves it for the next pass.
      {.mode = Mode::kPlain,
       .stage = "end of data",
       .committed = true,
       .answered = true,
       .event =
           [&] {
             Put("src/b.new", "replacement\n");
             ASSERT_EQ(std::rename(At("src/b.new").c_str(), At("src/b.txt").c_str()), 0);
             current_["b.txt"] = "replacement\n";
           },
       .evented = "[warning] Leaving source file \"b.txt\": its entry was replaced after it was listed\n",
       .kept = {"b.txt"}},
      // A second pass over the folder while the first waits for the reply to
      // DATA: it ends at once and touches nothing.
      {.mode = Mode::kPlain,
       .stage = "DATA",
       .committed = true,
       .answered = true,
       .event =
           [&] {
             auto other = fixture::RunProgram({FILECOURIER_BINARY, "-config", "config.json"},
                                              InFolder(), kRunLimit);
             ASSERT_TRUE(other) << other.error().text();
             CutStamps(other->out);
             EXPECT_EQ(other->out,
                       "[info] Another pass is working on source folder \"src\"; this pass ends\n");
             EXPECT_EQ(other->status, 0);
           },
       .evented = ""},
      // clang-format on
  };
  Tally tally;
  for (Mode mode : {Mode::kPlain, Mode::kStartTLS, Mode::kImplicitTLS}) {
    fixture::SmtpServerOptions options{.username = kUser, .password = kPassword};
    if (mode == Mode::kStartTLS) options.starttls = *cert_;
    if (mode == Mode::kImplicitTLS) options.implicit_tls = *cert_;
    auto server = SmtpServer::Start(options);
    ASSERT_TRUE(server) << server.error().text();
    tally.healthy[mode].emplace(std::move(*server));
  }
  for (const Stage& s : stages) {
    for (Fault fault : {Fault::kRefusal, Fault::kDrop, Fault::kSilence, Fault::kEvent}) {
      if (!HasCell(s, fault)) continue;
      SCOPED_TRACE(CellName(s, fault));
      ++tally.cells;
      RunCell(s, fault, tally);
    }
  }
  std::printf("Fault matrix: %d cells, files lost %d, duplicate deliveries %d\n", tally.cells,
              tally.lost, tally.duplicates);
}

// SIGKILL at points of a large send drawn from a fixed seed: a stretch
// between two lines of the program's debug output, as a first, whole run
// printed them, and a moment within it; so every step is hit, the long data
// transfer and the moves between two files alike. After each kill every
// file is whole in exactly one of the two folders, and one that left the
// source was delivered; a healthy run then delivers the rest.
TEST_F(FaultMatrixTest, KilledAnywhereLosesNothing) {
  constexpr unsigned kSeed = 20261217;
  constexpr int kKills = 10;
  SCOPED_TRACE(text::Sprintf("seed %d", kSeed));
  std::mt19937 random(kSeed);
  auto server = SmtpServer::Start({.username = kUser, .password = kPassword});
  ASSERT_TRUE(server) << server.error().text();
  const json config = Config(server->port(), Mode::kPlain);
  // Three large files and three small ones, of bytes drawn from the seed.
  const auto put_sources = [&] {
    ResetFolder();
    for (int i = 0; i < 6; ++i) {
      std::string content(i < 3 ? 1 << 20 : 100 * i, '\0');
      for (char& c : content) c = static_cast<char>(random());
      Put(text::Sprintf("src/f%d.txt", i), content);
    }
    return FilesIn(At("src"));
  };
  size_t seen = 0;  // messages of the server counted so far
  // Counts, per file, the deliveries the server accepted since the last call.
  std::map<std::string, int> arrived;
  const auto count_arrivals = [&](const std::map<std::string, std::string>& originals) {
    auto messages = server->Messages();
    ASSERT_TRUE(messages) << messages.error().text();
    for (; seen < messages->size(); ++seen) {
      for (const auto& [name, content] : Attachments((*messages)[seen].data)) {
        ++arrived[name];
        ExpectSame(content, originals.at(name), name + " as it arrived");
      }
    }
  };

  // The moments of a whole run: when each line came, and the end.
  put_sources();
  std::vector<milliseconds> marks;
  {
    const auto start = SteadyClock::now();
    auto child = Start(FILECOURIER_BINARY, config, kLongLimit);
    ASSERT_TRUE(child) << child.error().text();
    std::string out;
    while (auto line = child->ReadLine(kRunLimit)) {
      out += *line + "\n";
      marks.push_back(std::chrono::duration_cast<milliseconds>(SteadyClock::now() - start));
    }
    ASSERT_TRUE(child->Wait(std::chrono::seconds(5)));
    marks.push_back(std::chrono::duration_cast<milliseconds>(SteadyClock::now() - start));
    Finish(config, out);
    EXPECT_EQ(NotDebug(out), "");
    auto messages = server->Messages();
    ASSERT_TRUE(messages) << messages.error().text();
    seen = messages->size();
  }

  int killed = 0, duplicates = 0;
  for (int round = 0; round < kKills; ++round) {
    const auto originals = put_sources();
    arrived.clear();
    const size_t stretch = random() % marks.size();
    const milliseconds from = stretch == 0 ? milliseconds(0) : marks[stretch - 1];
    const milliseconds offset(random() % (marks[stretch] - from + milliseconds(1)).count());
    SCOPED_TRACE(
        text::Sprintf("kill %d: %d ms after output line %d", round + 1, offset.count(), stretch));
    auto child = Start(FILECOURIER_BINARY, config, kLongLimit);
    ASSERT_TRUE(child) << child.error().text();
    std::string out;
    for (size_t i = 0; i < stretch; ++i) {
      auto line = child->ReadLine(kRunLimit);
      if (!line) break;
      out += *line + "\n";
    }
    std::this_thread::sleep_for(offset);
    child->Signal(SIGKILL);
    out += child->ReadAll(kRunLimit).value_or("");
    auto status = child->Wait(std::chrono::seconds(5));
    ASSERT_TRUE(status) << status.error().text();
    if (*status == 128 + SIGKILL) ++killed;
    Finish(config, out);

    count_arrivals(originals);
    auto source = FilesIn(At("src")), moved = FilesIn(At("out"));
    EXPECT_EQ(source.size() + moved.size(), originals.size()) << "a file lost or doubled";
    for (const auto& [name, content] : originals) {
      SCOPED_TRACE(name);
      EXPECT_EQ(source.contains(name) + moved.contains(name), 1);
      if (source.contains(name)) ExpectSame(source[name], content, "in the source folder");
      if (moved.contains(name)) {
        ExpectSame(moved[name], content, "in the destination");
        EXPECT_GE(arrived[name], 1) << "left the source folder without being delivered";
      }
    }

    Outcome after = Run(FILECOURIER_BINARY, config, kLongLimit);
    EXPECT_EQ(after.status, 0);
    EXPECT_EQ(NotDebug(after.out), "");
    count_arrivals(originals);
    ExpectFolder(At("src"), {});
    ExpectFolder(At("out"), originals);
    int twice = 0;
    for (const auto& [name, content] : originals) {
      EXPECT_GE(arrived[name], 1) << name;
      EXPECT_LE(arrived[name], 2) << name;
      if (arrived[name] > 1) ++twice;
    }
    duplicates += twice;
    std::printf(
        "kill %d, %lld ms after line %zu (%s): %zu of %zu files had left, %d delivered twice\n",
        round + 1, static_cast<long long>(offset.count()), stretch,
        *status == 128 + SIGKILL ? "killed" : "had ended", moved.size(), originals.size(), twice);
  }
  std::printf("Kill test (seed %u): %d of %d runs killed, files lost 0, duplicate deliveries %d\n",
              kSeed, killed, kKills, duplicates);
}

// Names that break naive quoting, logging or header code are mailed and
// moved like any other: each arrives whole under its own name, leaves the
// source folder, and its log lines stay one line each.
TEST_F(FaultMatrixTest, HostileFileNames) {
  auto server = SmtpServer::Start({.username = kUser, .password = kPassword});
  ASSERT_TRUE(server) << server.error().text();
  const std::string names[] = {
      "carriage\rreturn.txt",
      "line\nfeed.txt",
      "line\nfeed \"quoted\" \\ back\\slash.txt",
      "\"quoted\".txt",
      "back\\slash.txt",
      "it's a \"name\" \\\" with both.txt",
      "latin-1 \xe9t\xe9.txt",
      "cut \xe2\x82.txt",
      std::string(251, 'n') + ".txt",               // 255 bytes, the longest name
      "\xc3\xa9" + std::string(248, 'e') + ".txt",  // 254 bytes
      std::string(251, '\xe9') + ".txt",            // 255 bytes of Latin-1: a long header line
  };
  std::map<std::string, std::string> by_content;
  for (size_t i = 0; i < std::size(names); ++i) {
    const std::string content = "content " + std::to_string(i);
    Put("src/" + names[i], content);
    by_content[content] = names[i];
  }
  const auto originals = FilesIn(At("src"));
  ASSERT_EQ(originals.size(), std::size(names));
  Outcome run = Run(FILECOURIER_BINARY, Config(server->port(), Mode::kPlain), kLongLimit);
  EXPECT_EQ(run.status, 0);
  // One event, one line: no name breaks a line of the log.
  EXPECT_TRUE(RE2::FullMatch(run.out, "(\\[debug\\] [^\\n]*\\n)*")) << run.out;
  auto messages = server->Messages();
  ASSERT_TRUE(messages) << messages.error().text();
  ASSERT_EQ(messages->size(), 1u) << server->Log();
  std::map<std::string, int> arrived;
  for (const auto& [name, content] : Attachments(messages->front().data)) {
    ASSERT_TRUE(by_content.contains(content)) << content;
    const std::string& original = by_content[content];
    ++arrived[original];
    EXPECT_EQ(name, original);
  }
  for (const std::string& name : names) EXPECT_EQ(arrived[name], 1) << name;
  ExpectFolder(At("src"), {});
  ExpectFolder(At("out"), originals);
}

// 20,000 files in one folder, where the process may hold 20,000 descriptors
// at the most: not all can be open at once with the connection and the log,
// so a pass sends what it can hold and leaves the rest, with a line that
// says so, to the next. Two passes deliver every file exactly once.
TEST_F(FaultMatrixTest, TwentyThousandFiles) {
  constexpr int kFiles = 20'000;
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max < kFiles) GTEST_SKIP() << "hard limit of open files: " << limit.rlim_max;
  auto server = SmtpServer::Start({.username = kUser, .password = kPassword});
  ASSERT_TRUE(server) << server.error().text();
  for (int i = 0; i < kFiles; ++i) Put(text::Sprintf("src/f%05d.txt", i), std::to_string(i));
  json config = Config(server->port(), Mode::kPlain);
  config["files"]["move_source_files"] = false;
  config["files"]["delete_source_files"] = true;

  const auto start = SteadyClock::now();
  std::vector<std::string> outputs;
  for (int pass = 0; pass < 2; ++pass) {
    std::ofstream(At("config.json")) << config.dump();
    // The shell sets both limits of the child alone to 20,000.
    auto run = fixture::RunProgram(
        {"/bin/sh", "-c", text::Sprintf("ulimit -n %d && exec \"$0\" \"$@\"", kFiles),
         FILECOURIER_BINARY, "-config", "config.json", "-log", "run.log", "-debug"},
        InFolder(), kRunLimit);
    ASSERT_TRUE(run) << run.error().text();
    EXPECT_EQ(run->status, 0);
    Finish(config, run->out);
    outputs.push_back(NotDebug(run->out));
  }
  const auto elapsed = std::chrono::duration_cast<milliseconds>(SteadyClock::now() - start);
  std::printf("20,000 files: two passes in %lld ms\n", static_cast<long long>(elapsed.count()));

  ASSERT_EQ(outputs.size(), 2u);
  int left = 0;
  EXPECT_TRUE(RE2::FullMatch(outputs[0],
                             "\\[info\\] Open-file limit reached: (\\d+) matching files are "
                             "left for the next pass\\n",
                             &left))
      << outputs[0];
  EXPECT_GT(left, 0);
  EXPECT_LT(left, 100);  // the margin for the connection and the log, no more
  EXPECT_EQ(outputs[1], "");
  ExpectFolder(At("src"), {});
  auto messages = server->Messages();
  ASSERT_TRUE(messages) << messages.error().text();
  ASSERT_EQ(messages->size(), 2u) << server->Log();
  // Each name once across the two mails, in the listing's order.
  static const RE2 part("filename=\"(f\\d{5}\\.txt)\"");
  std::string expected, got, name;
  for (int i = 0; i < kFiles; ++i) expected += text::Sprintf("f%05d.txt\n", i);
  for (const auto& message : *messages) {
    re2::StringPiece rest(message.data);
    while (RE2::FindAndConsume(&rest, part, &name)) got += name + "\n";
  }
  EXPECT_EQ(got, expected);
}
}  // namespace
}  // namespace filecourier
