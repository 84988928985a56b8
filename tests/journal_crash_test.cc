// The journal across crashes: the program is ended by SIGKILL at each step
// of its journal (a test build, see tests/crash_at), or loses the server's
// reply, or cannot move a file; then a healthy pass runs. Across both passes
// every file is delivered, none is mailed twice once a message was accepted,
// and a message of unknown outcome is mailed at most once more, under the
// same Message-ID.
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/app_fixture.h"
#include "tests/child_process.h"
#include "tests/fake_smtp_server.h"
#include "tests/program_fixture.h"
#include "tests/smtp_server.h"
#include "tests/temp_folder.h"
#include "text/format.h"

namespace filecourier {
namespace {

using fixture::ChildProcess;
using fixture::FakeSmtpServer;
using fixture::kPassword;
using fixture::kUser;
using fixture::ReceivedMessage;
using fixture::SmtpServer;
using nlohmann::json;

constexpr auto kRunLimit = std::chrono::seconds(60);

class JournalCrashTest : public PassFolderTest {
 protected:
  static json Config(uint16_t port) {
    json config = fixture::ProgramConfig(port);
    config["files"].update({{"delete_source_files", true}, {"journal", "state/journal"}});
    return config;
  }

  struct Outcome {
    int status = -1;
    std::string out;  // stamps cut off
  };

  // Writes `config` into the temporary folder; returns the command line of
  // `binary` with it.
  static std::vector<std::string> Command(const std::string& binary, const json& config) {
    std::ofstream(At("config.json")) << config.dump();
    return {binary, "-config", "config.json"};
  }

  // The options of a start of the program, with `env` added: the temporary
  // folder is its working folder, where the configuration names its files.
  static fixture::ChildOptions Options(std::vector<std::string> env = {}) {
    env.push_back("TZ=UTC0");
    return {.env = std::move(env), .dir = At("")};
  }

  // Runs `binary` with `config` and `env`; returns its status and output.
  static Outcome Run(const std::string& binary, const json& config,
                     std::vector<std::string> env = {}) {
    Outcome outcome;
    auto run = fixture::RunProgram(Command(binary, config), Options(std::move(env)), kRunLimit);
    EXPECT_TRUE(run) << run.error().text();
    if (run) {
      outcome.status = run->status;
      outcome.out = std::move(run->out);
    }
    fixture::CutStamps(outcome.out);
    std::remove(At("config.json").c_str());
    return outcome;
  }
};

std::string MessageId(const std::string& data) {
  std::string id;
  RE2::PartialMatch(data, R"((?m)^Message-ID: (<[^>\r\n]*>)\r$)", &id);
  return id;
}

// The names of the attachments of `data`.
std::vector<std::string> Attached(const std::string& data) {
  static const RE2 part(R"re(Content-Disposition: attachment; filename="([^"]*)")re");
  std::vector<std::string> names;
  std::string name;
  re2::StringPiece rest(data);
  while (RE2::FindAndConsume(&rest, part, &name)) names.push_back(name);
  return names;
}

// One crash point of the table: what the first pass leaves, what the
// healthy pass after it sends and says.
TEST_F(JournalCrashTest, CrashAtEachStepThenAHealthyPass) {
  auto server = SmtpServer::Start({.username = kUser, .password = kPassword});
  ASSERT_TRUE(server) << server.error().text();
  const struct {
    std::string crash_at;  // empty: no crash
    int first_mails;       // mails the first pass got accepted
    int second_mails;      // mails of the healthy pass
    std::string second;    // its output; {id} stands for the first Message-ID, T for a time
  } cases[] = {
      {"", 1, 0, ""},
      {"before-send", 0, 1, ""},
      {"sent", 0, 1,
       "[info] Sending the files of message {id} again under its Message-ID, since no acceptance "
       "of it was recorded\n"},
      {"before-accepted", 1, 1,
       "[info] Sending the files of message {id} again under its Message-ID, since no acceptance "
       "of it was recorded\n"},
      {"accepted", 1, 0,
       "[info] Source file \"a.txt\" went out in message {id}, accepted at T; disposing of it "
       "without mailing it again\n"
       "[info] Source file \"b.txt\" went out in message {id}, accepted at T; disposing of it "
       "without mailing it again\n"},
      {"before-done", 1, 0, ""},
      {"done", 1, 0, ""},
      {"before-compaction", 1, 0, ""},
  };
  size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE("crash at " + (c.crash_at.empty() ? std::string("no step") : c.crash_at));
    ResetFolder();
    ASSERT_EQ(mkdir(At("state").c_str(), 0755), 0);
    Put("src/a.txt", "alpha");
    Put("src/b.txt", "beta");
    const json config = Config(server->port());

    Outcome first =
        Run(FILECOURIER_CRASH_AT_BINARY, config, {"FILECOURIER_CRASH_AT=" + c.crash_at});
    EXPECT_EQ(first.status, c.crash_at.empty() ? 0 : 128 + SIGKILL) << first.out;
    auto messages = server->Messages();
    ASSERT_TRUE(messages) << messages.error().text();
    ASSERT_EQ(messages->size(), seen + c.first_mails) << server->Log();
    // The Message-ID the journal recorded, learnt from the mail or the journal.
    std::string id;
    if (c.first_mails > 0) id = MessageId(messages->back().data);
    if (id.empty()) {
      RE2::PartialMatch(fixture::ReadFile(At("state/journal")).value_or(""), " send (<[^ ]*>) ",
                        &id);
    }

    Outcome second = Run(FILECOURIER_BINARY, config);
    EXPECT_EQ(second.status, 0);
    std::string want = c.second;
    for (size_t at; (at = want.find("{id}")) != std::string::npos;) want.replace(at, 4, id);
    std::string got = second.out;
    RE2::GlobalReplace(&got, R"(accepted at \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d);)",
                       "accepted at T;");
    EXPECT_EQ(got, want);
    messages = server->Messages();
    ASSERT_TRUE(messages) << messages.error().text();
    ASSERT_EQ(messages->size(), seen + c.first_mails + c.second_mails) << server->Log();

    // Every file went out, each mail whole, and a mail sent again kept the
    // Message-ID that was recorded (none is, before the send record).
    EXPECT_EQ(id.empty(), c.crash_at == "before-send");
    const std::string mailed = MessageId((*messages)[seen].data);
    EXPECT_TRUE(RE2::FullMatch(mailed, "<[0-9a-f]{32}@example\\.org>")) << mailed;
    if (!id.empty()) {
      EXPECT_EQ(mailed, id);
    }
    for (size_t i = seen; i < messages->size(); ++i) {
      EXPECT_EQ(Attached((*messages)[i].data), (std::vector<std::string>{"a.txt", "b.txt"}));
      EXPECT_EQ(MessageId((*messages)[i].data), mailed);
    }
    seen = messages->size();
    EXPECT_EQ(Tree(), "src/\nstate/\nstate/journal=\n");
  }
}

// The connection drops after the end of the data, before the server's
// reply: the outcome is unknown, so the next pass mails the files again,
// under the Message-ID of the lost mail.
TEST_F(JournalCrashTest, LostReplyMailsAgainUnderTheSameMessageId) {
  auto real = SmtpServer::Start({.username = kUser, .password = kPassword});
  ASSERT_TRUE(real) << real.error().text();
  ASSERT_EQ(mkdir(At("state").c_str(), 0755), 0);
  Put("src/a.txt", "alpha");
  using fixture::ReadLine;
  using fixture::ReadUntil;
  using fixture::Send;
  std::optional<FakeSmtpServer> lost;
  lost.emplace(std::vector<fixture::FakeStep>{
      Send("220 fake\r\n"), ReadLine(), Send("250-fake\r\n250 AUTH PLAIN\r\n"), ReadLine(),
      Send("235 ok\r\n"), ReadLine(), Send("250 ok\r\n"), ReadLine(), Send("250 ok\r\n"),
      ReadLine(), Send("354 go\r\n"), ReadUntil("\r\n.\r\n"), fixture::Reset()});
  Outcome first = Run(FILECOURIER_BINARY, Config(lost->port()));
  EXPECT_EQ(first.status, 0);
  EXPECT_TRUE(first.out.contains("[error] Failed to send mail: ")) << first.out;
  const std::string received = lost->Finish();
  const std::string id = MessageId(received);
  EXPECT_EQ(Tree(), "src/\nsrc/a.txt=alpha\nstate/\nstate/journal=" +
                        fixture::ReadFile(At("state/journal")).value_or("") + "\n");

  Outcome second = Run(FILECOURIER_BINARY, Config(real->port()));
  EXPECT_EQ(second.out, "[info] Sending the files of message " + id +
                            " again under its Message-ID, since no acceptance of it "
                            "was recorded\n");
  auto messages = real->Messages();
  ASSERT_TRUE(messages) << messages.error().text();
  ASSERT_EQ(messages->size(), 1u) << real->Log();
  EXPECT_FALSE(id.empty());
  EXPECT_EQ(MessageId(messages->front().data), id);
  EXPECT_EQ(Tree(), "src/\nstate/\nstate/journal=\n");
}

// A move that fails after an accepted mail fails again at the next pass,
// with a warning again, and never mails the file a second time; once the
// way is clear, the file leaves without a mail.
TEST_F(JournalCrashTest, FailedMoveIsNeverMailedAgain) {
  auto server = SmtpServer::Start({.username = kUser, .password = kPassword});
  ASSERT_TRUE(server) << server.error().text();
  ASSERT_EQ(mkdir(At("state").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(At("out").c_str(), 0755), 0);
  Put("src/a.txt", "alpha");
  Put("src/b.txt", "beta");
  Put("out/a.txt", "an older a");  // the move never replaces it
  json config = Config(server->port());
  config["files"]["delete_source_files"] = false;
  config["files"]["move_source_files"] = true;
  config["files"]["destination"] = "out";

  EXPECT_EQ(Run(FILECOURIER_BINARY, config).out, "[warning] Error moving source file \"a.txt\"\n");
  Outcome again = Run(FILECOURIER_BINARY, config);
  EXPECT_TRUE(RE2::FullMatch(again.out,
                             "\\[info\\] Source file \"a.txt\" went out in message <[0-9a-f]+@"
                             "example.org>, accepted at [^;]+; disposing of it without mailing "
                             "it again\n"
                             "\\[warning\\] Error moving source file \"a.txt\"\n"))
      << again.out;
  std::remove(At("out/a.txt").c_str());
  Outcome cleared = Run(FILECOURIER_BINARY, config);
  EXPECT_TRUE(cleared.out.starts_with("[info] Source file \"a.txt\" went out in message "))
      << cleared.out;
  auto messages = server->Messages();
  ASSERT_TRUE(messages) << messages.error().text();
  ASSERT_EQ(messages->size(), 1u) << server->Log();
  EXPECT_EQ(Tree(), "out/\nout/a.txt=alpha\nout/b.txt=beta\nsrc/\nstate/\nstate/journal=\n");
}

// A damaged journal is reported, set aside whole and never trusted; the
// pass goes on as without one.
TEST_F(JournalCrashTest, DamagedJournalIsSetAside) {
  auto server = SmtpServer::Start({.username = kUser, .password = kPassword});
  ASSERT_TRUE(server) << server.error().text();
  ASSERT_EQ(mkdir(At("state").c_str(), 0755), 0);
  Put("src/a.txt", "alpha");
  Put("state/journal", "J1 40 0123");  // cut in the middle of its first record
  Outcome run = Run(FILECOURIER_BINARY, Config(server->port()));
  EXPECT_TRUE(RE2::FullMatch(run.out,
                             "\\[error\\] Journal \"state/journal\" is damaged: record 1: bad "
                             "record head; set aside as \"state/journal.damaged-\\d{8}T\\d{6}\"\n"))
      << run.out;
  std::string aside;
  for (const auto& e : std::filesystem::directory_iterator(At("state"))) {
    if (e.path().filename() != "journal") aside = e.path().string();
  }
  EXPECT_EQ(fixture::ReadFile(aside).value_or(""), "J1 40 0123");
  auto messages = server->Messages();
  ASSERT_TRUE(messages) << messages.error().text();
  EXPECT_EQ(messages->size(), 1u) << server->Log();
  EXPECT_FALSE(std::filesystem::exists(At("src/a.txt")));
}

// SIGKILL at random points of a large send, each time followed by a healthy
// pass: no file is lost, and a round never brings more than the one mail
// plus, when the kill fell between the server's 250 and the record of it,
// one more under the same Message-ID.
TEST_F(JournalCrashTest, KilledAtRandomPoints) {
  auto server = SmtpServer::Start({.username = kUser, .password = kPassword});
  ASSERT_TRUE(server) << server.error().text();
  const std::vector<std::string> names = {"a.txt", "b.txt", "c.txt", "d.txt", "e.txt", "f.txt"};
  auto fill = [&] {
    for (const std::string& name : names) Put("src/" + name, std::string(1 << 18, name[0]));
  };
  const json config = Config(server->port());
  ASSERT_EQ(mkdir(At("state").c_str(), 0755), 0);

  // A healthy pass shows how long the kills may wait.
  fill();
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(Run(FILECOURIER_BINARY, config).out, "");
  const auto healthy = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - start);

  const unsigned seed = 20261217;
  std::mt19937 random(seed);
  size_t seen = 1;
  for (int round = 0; round < 8; ++round) {
    const auto delay = std::chrono::microseconds(
        std::uniform_int_distribution<long long>(0, healthy.count() * 6 / 5)(random));
    SCOPED_TRACE(text::Sprintf("seed %d, round %d, kill after %d us", seed, round, delay.count()));
    fill();
    auto child = ChildProcess::Start(Command(FILECOURIER_BINARY, config), Options());
    ASSERT_TRUE(child) << child.error().text();
    std::this_thread::sleep_for(delay);
    ::kill(child->pid(), SIGKILL);
    ASSERT_TRUE(child->Wait(std::chrono::seconds(5)));

    Outcome after = Run(FILECOURIER_BINARY, config);
    EXPECT_EQ(after.status, 0);
    EXPECT_EQ(Tree(), "src/\nstate/\nstate/journal=\n") << after.out;
    auto messages = server->Messages();
    ASSERT_TRUE(messages) << messages.error().text();
    const size_t count = messages->size() - seen;
    EXPECT_TRUE(count == 1 || count == 2) << count << " mails\n" << after.out;
    for (size_t i = seen; i < messages->size(); ++i) {
      EXPECT_EQ(Attached((*messages)[i].data), names);
      EXPECT_EQ(MessageId((*messages)[i].data), MessageId((*messages)[seen].data));
    }
    seen = messages->size();
  }
}

}  // namespace
}  // namespace filecourier
