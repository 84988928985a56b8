// The journal across crashes: the program is ended by SIGKILL at each step
// of its journal (a test build, see tests/crash_at), or loses the server's
// reply, or cannot move a file; then a healthy pass runs. Across both passes
// every file is delivered, none is mailed twice once a message was accepted,
// and a message of unknown outcome is mailed at most once more, under the
// same Message-ID.
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "journal/journal.h"
#include "smtp/client.h"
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
using fixture::Outcome;
using fixture::ReceivedMessage;
using fixture::SmtpServer;
using nlohmann::json;

std::string MessageId(const std::string& data) {
  std::string id;
  RE2::PartialMatch(data, R"((?m)^Message-ID: (<[^>\r\n]*>)\r$)", &id);
  return id;
}

class JournalCrashTest : public PassFolderTest {
 protected:
  static json Config(uint16_t port) {
    json config = fixture::ProgramConfig(port);
    config["files"].update({{"delete_source_files", true}, {"journal", "state/journal"}});
    return config;
  }

  // Config(), moving the sent files into "out" instead.
  static json MovingConfig(uint16_t port) {
    json config = Config(port);
    config["files"].update(
        {{"delete_source_files", false}, {"move_source_files", true}, {"destination", "out"}});
    return config;
  }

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

  // The header of a journal of the folder "src" as it stands now.
  static std::string Header() {
    struct stat st {};
    EXPECT_EQ(stat(At("src").c_str(), &st), 0);
    return JournalHeader({.dev = st.st_dev, .ino = st.st_ino, .path = "src"});
  }
  // Tree() after a pass that left nothing open.
  std::string Settled() { return "src/\nstate/\nstate/journal=" + Header() + "\n"; }

  // The path of the copy of a damaged journal in "state"; "" when there is
  // none.
  static std::string DamagedCopy() {
    std::string copy;
    for (const auto& e : std::filesystem::directory_iterator(At("state"))) {
      if (e.path().filename().string().starts_with("journal.damaged-")) copy = e.path().string();
    }
    return copy;
  }

  // Runs a pass with `config`, which moves the files into "out", on
  // "src/<name>" holding "alpha", with "out/<name>" in the way: the server
  // accepts it, the move fails, and its message stays open in the journal
  // "state/journal". Counts the mail in `seen`; returns its Message-ID.
  static std::string MailedNotMoved(SmtpServer& server, const json& config, const std::string& name,
                                    size_t& seen) {
    for (const char* folder : {"state", "out"}) EXPECT_EQ(mkdir(At(folder).c_str(), 0755), 0);
    Put("src/" + name, "alpha");
    Put("out/" + name, "in the way");
    EXPECT_EQ(Run(FILECOURIER_BINARY, config).out,
              "[warning] Error moving source file \"" + name + "\"\n");
    auto messages = server.Messages();
    EXPECT_TRUE(messages) << messages.error().text();
    if (!messages || messages->size() != ++seen) {
      ADD_FAILURE() << "mails: " << (messages ? messages->size() : 0) << "\n" << server.Log();
      return "";
    }
    return MessageId(messages->back().data);
  }

  // Runs `binary` with `config` and `env`; returns its status and output.
  static Outcome Run(const std::string& binary, const json& config,
                     std::vector<std::string> env = {}) {
    return fixture::RunPass(config, {binary, "-config", "config.json"}, Options(std::move(env)));
  }
};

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
    EXPECT_EQ(Tree(), Settled());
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
  EXPECT_EQ(Tree(), Settled());
}

// A pass of two mails, a and b, then c, cut short after mail 1 was accepted:
// the connection drops before the reply to mail 2's data, or the program is
// killed once mail 2's send is recorded. Mail 1's files are gone and never
// mailed again; the next pass sends c first and alone under the recorded
// Message-ID, though d, new, would fit with it, then d with a fresh one.
TEST_F(JournalCrashTest, SeveralMailsCutShort) {
  auto real = SmtpServer::Start({.username = kUser, .password = kPassword});
  ASSERT_TRUE(real) << real.error().text();
  using fixture::ReadLine;
  using fixture::ReadUntil;
  using fixture::Send;
  const std::vector<fixture::FakeStep> mail = {
      ReadLine(),         Send("250 ok\r\n"),    ReadLine(), Send("250 ok\r\n"), ReadLine(),
      Send("354 go\r\n"), ReadUntil("\r\n.\r\n")};
  const struct {
    const char* what;
    bool drop;  // else killed
  } cases[] = {{"connection dropped after mail 1's 250", true}, {"killed between mails", false}};
  size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ResetFolder();
    ASSERT_EQ(mkdir(At("state").c_str(), 0755), 0);
    for (const char* name : {"a.txt", "b.txt", "c.txt"})
      Put(std::string("src/") + name, std::string(10000, name[0]));
    std::optional<FakeSmtpServer> fake;
    if (c.drop) {
      std::vector<fixture::FakeStep> steps = {Send("220 fake\r\n"), ReadLine(),
                                              Send("250-fake\r\n250 AUTH PLAIN\r\n"), ReadLine(),
                                              Send("235 ok\r\n")};
      steps.insert(steps.end(), mail.begin(), mail.end());
      steps.push_back(Send("250 ok\r\n"));
      steps.insert(steps.end(), mail.begin(), mail.end());
      steps.push_back(fixture::Reset());
      fake.emplace(std::move(steps));
    }
    json config = Config(c.drop ? fake->port() : real->port());
    config["mail"]["subject"] = "Scans";
    config["files"]["max_mail_size"] = 30000;  // two files of 10000 bytes
    Outcome first = Run(FILECOURIER_CRASH_AT_BINARY, config,
                        {c.drop ? "FILECOURIER_CRASH_AT=" : "FILECOURIER_CRASH_AT=sent:2"});
    EXPECT_EQ(first.status, c.drop ? 0 : 128 + SIGKILL) << first.out;
    auto messages = real->Messages();
    ASSERT_TRUE(messages) << messages.error().text();
    ASSERT_EQ(messages->size(), seen + (c.drop ? 0 : 1)) << real->Log();
    // The Message-ID of the last send the journal recorded: mail 2's.
    std::string id;
    const std::string journal = fixture::ReadFile(At("state/journal")).value_or("");
    re2::StringPiece records(journal);
    for (std::string next; RE2::FindAndConsume(&records, " send (<[^ ]*>) ", &next);) id = next;
    EXPECT_FALSE(id.empty());
    if (c.drop) {
      // The Message-ID of mail 2, after the end of mail 1's data.
      const std::string& received = fake->Finish();
      EXPECT_EQ(MessageId(received.substr(received.find("\r\n.\r\n"))), id);
    }
    const std::string tree = Tree();
    EXPECT_FALSE(tree.contains("src/a.txt") || tree.contains("src/b.txt")) << tree;
    EXPECT_TRUE(tree.contains("src/c.txt=")) << tree;
    Put("src/d.txt", std::string(10000, 'd'));

    config["smtp"]["port"] = real->port();
    Outcome second = Run(FILECOURIER_BINARY, config);
    EXPECT_EQ(second.status, 0);
    EXPECT_TRUE(second.out.starts_with("[info] Sending the files of message " + id +
                                       " again under its Message-ID"))
        << second.out;
    messages = real->Messages();
    ASSERT_TRUE(messages) << messages.error().text();
    const size_t before = seen + (c.drop ? 0 : 1);
    ASSERT_EQ(messages->size(), before + 2) << real->Log();
    const std::string& again = (*messages)[before].data;
    const std::string& rest = (*messages)[before + 1].data;
    EXPECT_EQ(Attached(again), std::vector<std::string>{"c.txt"});
    EXPECT_EQ(MessageId(again), id);
    EXPECT_TRUE(again.contains("Subject: Scans (1/2)\r\n"));
    EXPECT_EQ(Attached(rest), std::vector<std::string>{"d.txt"});
    EXPECT_NE(MessageId(rest), id);
    EXPECT_TRUE(rest.contains("Subject: Scans (2/2)\r\n"));
    EXPECT_EQ(Tree(), Settled());
    seen = messages->size();
  }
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
  EXPECT_EQ(Tree(), "out/\nout/a.txt=alpha\nout/b.txt=beta\nsrc/\nstate/\nstate/journal=" +
                        Header() + "\n");
}

// The destination on a mount of its own, as systemd's ReadWritePaths= makes
// one of each path it lists: no rename reaches it, so a move copies. A pass
// mails once and moves every file whole, with or without a journal, and the
// next finds nothing to mail. Killed at each step of a copy, a pass leaves
// the file whole in the source, never part of it under its own name in the
// destination; the pass after it mails nothing again and ends the move.
TEST_F(JournalCrashTest, MoveAcrossTwoMounts) {
  if (geteuid() != 0 || std::system("unshare -m true 2>/dev/null") != 0) {
    GTEST_SKIP() << "a mount of its own for the destination needs root (unshare -m, mount --bind)";
  }
  auto server = SmtpServer::Start({.username = kUser, .password = kPassword});
  ASSERT_TRUE(server) << server.error().text();
  // Each start sees "out" as a mount of its own.
  const auto run = [](const std::string& binary, const json& config,
                      const std::string& crash_at = "") {
    return fixture::RunPass(
        config,
        {"/usr/bin/unshare", "-m", "/bin/sh", "-c", "mount --bind out out && exec \"$@\"", "sh",
         binary, "-config", "config.json"},
        Options({"FILECOURIER_CRASH_AT=" + crash_at}));
  };
  const std::string copying =
      "[info] Destination folder \"out/sent\" is on another file system or mount than source "
      "folder \"src\": sent files are moved by copying them there and removing them\n";
  const std::string files = "out/sent/a.txt=alpha\nout/sent/b.txt=beta\n";
  const struct {
    std::string crash_at;  // empty: no kill
    bool journal;
    std::string left;  // in "out/sent" after the kill; X stands for random digits
  } cases[] = {
      {"", false, ""},
      {"", true, ""},
      {"copy-created", true, "out/sent/.filecourier-copy-X=\n"},
      {"copy-written", true, "out/sent/.filecourier-copy-X=alpha\n"},
      {"copy-synced", true, "out/sent/.filecourier-copy-X=alpha\n"},
      {"copy-placed", true, "out/sent/a.txt=alpha\n"},
      {"copy-kept", true, "out/sent/a.txt=alpha\n"},
  };
  size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE((c.crash_at.empty() ? "no kill" : "killed at " + c.crash_at) +
                 (c.journal ? ", journal" : ""));
    ResetFolder();
    for (const char* folder : {"state", "out"}) ASSERT_EQ(mkdir(At(folder).c_str(), 0755), 0);
    Put("src/a.txt", "alpha");
    Put("src/b.txt", "beta");
    json config = Config(server->port());
    config["files"].update(
        {{"delete_source_files", false}, {"move_source_files", true}, {"destination", "out/sent"}});
    if (!c.journal) config["files"].erase("journal");
    const auto tree = [&] {
      std::string shown = Tree();
      RE2::GlobalReplace(&shown, "copy-[0-9a-f]{16}", "copy-X");
      return shown;
    };

    Outcome first = run(FILECOURIER_CRASH_AT_BINARY, config, c.crash_at);
    if (c.crash_at.empty()) {
      EXPECT_EQ(first.status, 0);
      EXPECT_EQ(first.out, copying);
      EXPECT_EQ(tree(), "out/\nout/sent/\n" + files + (c.journal ? Settled() : "src/\nstate/\n"));
    } else {
      EXPECT_EQ(first.status, 128 + SIGKILL) << first.out;
      const std::string journal =
          "state/journal=" + fixture::ReadFile(At("state/journal")).value_or("");
      EXPECT_EQ(tree(), "out/\nout/sent/\n" + c.left + "src/\nsrc/a.txt=alpha\nsrc/b.txt=beta\n" +
                            "state/\n" + journal + "\n");
    }
    auto messages = server->Messages();
    ASSERT_TRUE(messages) << messages.error().text();
    ASSERT_EQ(messages->size(), seen + 1) << server->Log();
    EXPECT_EQ(Attached(messages->back().data), (std::vector<std::string>{"a.txt", "b.txt"}));
    seen = messages->size();

    Outcome second = run(FILECOURIER_BINARY, config);
    EXPECT_EQ(second.status, 0);
    EXPECT_TRUE(second.out.starts_with(copying)) << second.out;
    EXPECT_EQ(second.out.contains("a.txt\" already has an identical copy"),
              c.left.starts_with("out/sent/a.txt"))
        << second.out;
    EXPECT_FALSE(second.out.contains("[warning]") || second.out.contains("[error]")) << second.out;
    messages = server->Messages();
    ASSERT_TRUE(messages) << messages.error().text();
    EXPECT_EQ(messages->size(), seen) << server->Log();
    // A temporary file left by the kill stays, under its temporary name.
    const std::string temporary = c.left.contains(".filecourier-copy-") ? c.left : "";
    EXPECT_EQ(tree(),
              "out/\nout/sent/\n" + temporary + files + (c.journal ? Settled() : "src/\nstate/\n"));
  }
}

// A journal whose records stop being sound at some record goes on from the
// records before it. Here a.bin went out and was accepted, but its move
// keeps failing, and one whole line that is not a sound record follows. The
// pass logs the record and what was found, keeps a copy of the whole file,
// disposes of a.bin without mailing it, and the journal holds the sound
// records as they were; once the way is clear, a.bin leaves, still without
// a mail.
TEST_F(JournalCrashTest, DamagedJournalGoesOnFromItsSoundRecords) {
  auto server = SmtpServer::Start({.username = kUser, .password = kPassword});
  ASSERT_TRUE(server) << server.error().text();
  json config = MovingConfig(server->port());
  config["files"]["source_regex"] = "\\.bin$";
  const struct {
    const char* what;
    std::function<std::string(const std::string& id)> line;  // id: a.bin's message
    std::string found;
  } cases[] = {
      {"an empty line", [](const std::string&) { return "\n"; }, "an empty line"},
      {"text", [](const std::string&) { return "notes\n"; }, "a line without the record mark"},
      {"a record head without a checksum", [](const std::string&) { return "J1 40 0123\n"; },
       "a record head without a length and a checksum"},
      {"a wrong checksum",
       [](const std::string& id) {
         std::string record = FrameRecord(Payload(AcceptedRecord{id, 1}));
         record[record.find(' ', 3) + 1] ^= 1;
         return record;
       },
       "a checksum that does not match the record"},
      {"a sound record of an unknown kind",
       [](const std::string& id) { return FrameRecord("moved " + id); },
       "a record of an unknown kind, \"moved\""},
      {"a second acceptance",
       [](const std::string& id) { return FrameRecord(Payload(AcceptedRecord{id, 1})); },
       "a second acceptance of message \"{id}\""},
      {"an acceptance of a message never sent",
       [](const std::string&) {
         return FrameRecord(Payload(AcceptedRecord{"<never@example.org>", 1}));
       },
       "an acceptance of message \"<never@example.org>\", which is not open"},
      {"a done record naming a file never sent",
       [](const std::string& id) {
         return FrameRecord(Payload(DoneRecord{.message_id = id, .names = {"z.bin"}}));
       },
       "a done record of file \"z.bin\", which message \"{id}\" did not carry"},
  };
  size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ResetFolder();
    const std::string id = MailedNotMoved(*server, config, "a.bin", seen);
    ASSERT_FALSE(id.empty());
    const std::string sound = fixture::ReadFile(At("state/journal")).value_or("");
    const std::string damaged = sound + c.line(id);
    Put("state/journal", damaged);
    ASSERT_EQ(chmod(At("state/journal").c_str(), 0600), 0);

    Outcome run = Run(FILECOURIER_BINARY, config);
    std::string found = c.found;
    if (size_t at = found.find("{id}"); at != std::string::npos) found.replace(at, 4, id);
    const std::string disposing =
        RE2::QuoteMeta("[info] Source file \"a.bin\" went out in message " + id +
                       ", accepted at ") +
        "[^;]+" + RE2::QuoteMeta("; disposing of it without mailing it again\n");
    EXPECT_TRUE(RE2::FullMatch(
        run.out, RE2::QuoteMeta("[error] Journal \"state/journal\" is damaged: record 3: " + found +
                                "; a copy of the whole file is kept as \"state/journal.damaged-") +
                     "\\d{8}T\\d{6}" + RE2::QuoteMeta("\"; going on from the records before it\n") +
                     disposing + RE2::QuoteMeta("[warning] Error moving source file \"a.bin\"\n")))
        << run.out;
    EXPECT_EQ(fixture::ReadFile(DamagedCopy()).value_or(""), damaged);
    EXPECT_EQ(fixture::ReadFile(At("state/journal")).value_or(""), sound);

    std::remove(At("out/a.bin").c_str());
    Outcome cleared = Run(FILECOURIER_BINARY, config);
    EXPECT_TRUE(RE2::FullMatch(cleared.out, disposing)) << cleared.out;
    EXPECT_EQ(fixture::ReadFile(At("out/a.bin")).value_or(""), "alpha");
    EXPECT_FALSE(std::filesystem::exists(At("src/a.bin")));
    EXPECT_EQ(fixture::ReadFile(At("state/journal")).value_or(""), Header());
    // Neither pass mailed anything.
    auto messages = server->Messages();
    ASSERT_TRUE(messages) << messages.error().text();
    EXPECT_EQ(messages->size(), seen) << server->Log();
  }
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
    EXPECT_EQ(Tree(), Settled()) << after.out;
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

// A journal that cannot be trusted, or is no journal of this folder, ends
// the pass at its start with a line that says why: nothing is mailed, and
// neither the journal nor a source file is touched. A named pipe ends it
// at once instead of hanging it.
TEST_F(JournalCrashTest, UnfitJournalEndsThePassUntouched) {
  auto server = SmtpServer::Start({.username = kUser, .password = kPassword});
  ASSERT_TRUE(server) << server.error().text();
  const std::string refused = "[error] Could not use journal \"state/journal\": ";
  const struct {
    const char* what;
    std::function<void(json&)> make;
    std::string out;  // {other} stands for the identity of the folder "other"
  } cases[] = {
      {"a named pipe", [](json&) { ASSERT_EQ(mkfifo(At("state/journal").c_str(), 0600), 0); },
       refused + "it is a named pipe, not a regular file\n"},
      {"the configuration file", [](json& config) { config["files"]["journal"] = "config.json"; },
       "[error] Could not use journal \"config.json\": it is the configuration file "
       "\"config.json\"\n"},
      {"writable by others",
       [](json&) {
         Put("state/journal", Header());
         ASSERT_EQ(chmod(At("state/journal").c_str(), 0666), 0);
       },
       refused + "it is writable by group or others (mode 0666)\n"},
      {"another file", [](json&) { Put("state/journal", "notes\n"); },
       refused + "it does not begin with a journal header: it is no journal, or one written by a "
                 "version that wrote none\n"},
      {"the journal of another source folder",
       [](json&) {
         ASSERT_EQ(mkdir(At("other").c_str(), 0755), 0);
         struct stat st {};
         ASSERT_EQ(stat(At("other").c_str(), &st), 0);
         Put("state/journal", JournalHeader({.dev = st.st_dev, .ino = st.st_ino, .path = "other"}));
       },
       refused +
           "it is the journal of source folder \"other\" ({other}), not of \"src\" ({src})\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ResetFolder();
    ASSERT_EQ(mkdir(At("state").c_str(), 0755), 0);
    Put("src/a.txt", "alpha");
    json config = Config(server->port());
    c.make(config);
    const std::string before = Tree();
    Outcome run = Run(FILECOURIER_BINARY, config);
    EXPECT_EQ(run.status, 0);
    std::string want = c.out;
    for (const char* folder : {"other", "src"}) {
      struct stat st {};
      stat(At(folder).c_str(), &st);
      const std::string key = text::Sprintf("{%s}", folder);
      if (size_t at = want.find(key); at != std::string::npos) {
        want.replace(at, key.size(), text::Sprintf("device %d, inode %d", st.st_dev, st.st_ino));
      }
    }
    EXPECT_EQ(run.out, want);
    EXPECT_EQ(Tree(), before);
  }
  auto messages = server->Messages();
  ASSERT_TRUE(messages) << messages.error().text();
  EXPECT_EQ(messages->size(), 0u) << server->Log();
}

// A remount can give the source folder another device number: the journal
// names the folder's old one. Without an open message it is stamped anew
// with an info line; with one whose file is still the file recorded it is
// taken over with a warning, and the accepted file is not mailed again;
// with one whose file changed it is refused, and the pass touches nothing.
TEST_F(JournalCrashTest, TheSourceFolderUnderANewDeviceNumber) {
  auto server = SmtpServer::Start({.username = kUser, .password = kPassword});
  ASSERT_TRUE(server) << server.error().text();
  json config = MovingConfig(server->port());
  const struct {
    const char* what;
    bool open;  // a.txt's accepted message stays open
    std::function<void()> meanwhile;
    std::string out;  // {old}, {new}: the device numbers; {ino}: the folder's inode
  } cases[] = {
      {"no open message", false, [] {},
       "[info] Journal \"state/journal\": source folder \"src\" was device {old} and is device "
       "{new} now, under the same path and inode; it now names that device\n"},
      {"an open message whose file is there unchanged", true, [] {},
       "[warning] Journal \"state/journal\": source folder \"src\" was device {old} and is device "
       "{new} now, under the same path and inode; each file its open messages hold that is still "
       "there is the file it recorded, so it now names that device\n"
       "[info] Source file \"a.txt\" went out in message {id}, accepted at T; disposing of it "
       "without mailing it again\n"
       "[warning] Error moving source file \"a.txt\"\n"},
      {"an open message whose file was written to", true,
       [] { std::ofstream(At("src/a.txt"), std::ios::app) << " and more"; },
       "[error] Could not use journal \"state/journal\": it is the journal of source folder "
       "\"src\" (device {old}, inode {ino}), not of \"src\" (device {new}, inode {ino}), and its "
       "file \"a.txt\" is not the file it recorded\n"},
  };
  size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ResetFolder();
    std::string id;
    if (c.open) {
      id = MailedNotMoved(*server, config, "a.txt", seen);
      ASSERT_FALSE(id.empty());
    } else {
      for (const char* folder : {"state", "out"}) ASSERT_EQ(mkdir(At(folder).c_str(), 0755), 0);
      Put("state/journal", Header());
    }
    // The journal as it was before the remount: the folder and its files
    // on another device.
    auto parsed = ParseJournal(fixture::ReadFile(At("state/journal")).value_or(""));
    ASSERT_TRUE(parsed) << parsed.error().text();
    const dev_t now = parsed->source->dev;
    JournalSource before = *parsed->source;
    ++before.dev;
    for (JournalMessage& m : parsed->messages) {
      for (JournalFile& f : m.files) ++f.identity.dev;
    }
    Put("state/journal", JournalHeader(before) + JournalRecords(parsed->messages));
    ASSERT_EQ(chmod(At("state/journal").c_str(), 0600), 0);
    c.meanwhile();
    const std::string tree = Tree();

    Outcome run = Run(FILECOURIER_BINARY, config);
    std::string want = c.out;
    for (const auto& [key, value] :
         {std::pair<std::string, std::string>{"{old}", std::to_string(before.dev)},
          {"{new}", std::to_string(now)},
          {"{ino}", std::to_string(before.ino)},
          {"{id}", id}}) {
      for (size_t at; (at = want.find(key)) != std::string::npos;)
        want.replace(at, key.size(), value);
    }
    std::string got = run.out;
    RE2::GlobalReplace(&got, R"(accepted at [^;]+;)", "accepted at T;");
    EXPECT_EQ(got, want);
    auto messages = server->Messages();
    ASSERT_TRUE(messages) << messages.error().text();
    EXPECT_EQ(messages->size(), seen) << server->Log();
    if (want.starts_with("[error]")) {
      EXPECT_EQ(Tree(), tree);
      continue;
    }
    // Stamped with the folder's device; once the way is clear, a.txt leaves
    // without a mail.
    EXPECT_TRUE(fixture::ReadFile(At("state/journal")).value_or("").starts_with(Header()));
    std::remove(At("out/a.txt").c_str());
    Outcome cleared = Run(FILECOURIER_BINARY, config);
    EXPECT_EQ(cleared.out.empty(), !c.open) << cleared.out;
    EXPECT_EQ(Tree(), std::string(c.open ? "out/\nout/a.txt=alpha\n" : "out/\n") + Settled());
    messages = server->Messages();
    ASSERT_TRUE(messages) << messages.error().text();
    EXPECT_EQ(messages->size(), seen) << server->Log();
  }
}

// SIGKILL at each step of a compaction: after the temporary file is
// written, after its sync, after the rename, and before it all. The passes
// after it mail nothing again, and every file arrives once.
TEST_F(JournalCrashTest, KilledDuringCompaction) {
  auto server = SmtpServer::Start({.username = kUser, .password = kPassword});
  ASSERT_TRUE(server) << server.error().text();
  json config = MovingConfig(server->port());
  size_t seen = 0;
  int kills = 0, lost = 0, duplicates = 0;
  for (const char* step :
       {"before-compaction", "compaction-written", "compaction-synced", "compaction-renamed"}) {
    SCOPED_TRACE(step);
    ResetFolder();
    ASSERT_EQ(mkdir(At("state").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(At("out").c_str(), 0755), 0);
    Put("src/a.txt", "alpha");
    Put("src/b.txt", "beta");
    Put("out/a.txt", "in the way");
    // The move of a.txt fails: its accepted message stays open.
    EXPECT_EQ(Run(FILECOURIER_BINARY, config).out,
              "[warning] Error moving source file \"a.txt\"\n");
    // The next pass moves a.txt, which drops that message, and mails c.txt,
    // whose move fails: the journal is rewritten with c.txt's message.
    std::remove(At("out/a.txt").c_str());
    Put("src/c.txt", "gamma");
    Put("out/c.txt", "in the way");
    Outcome killed =
        Run(FILECOURIER_CRASH_AT_BINARY, config, {std::string("FILECOURIER_CRASH_AT=") + step});
    EXPECT_EQ(killed.status, 128 + SIGKILL) << killed.out;
    if (killed.status == 128 + SIGKILL) ++kills;
    const std::string again =
        "\\[info\\] Source file \"c.txt\" went out in message <[0-9a-f]+@example.org>, accepted "
        "at [^;]+; disposing of it without mailing it again\n";
    Outcome after = Run(FILECOURIER_BINARY, config);
    EXPECT_TRUE(RE2::FullMatch(after.out, again + "\\[warning\\] Error moving source file "
                                                  "\"c.txt\"\n"))
        << after.out;
    std::remove(At("out/c.txt").c_str());
    Outcome cleared = Run(FILECOURIER_BINARY, config);
    EXPECT_TRUE(RE2::FullMatch(cleared.out, again)) << cleared.out;
    EXPECT_EQ(Tree(), "out/\nout/a.txt=alpha\nout/b.txt=beta\nout/c.txt=gamma\n" + Settled());

    auto messages = server->Messages();
    ASSERT_TRUE(messages) << messages.error().text();
    std::map<std::string, int> arrived;
    for (; seen < messages->size(); ++seen) {
      for (const std::string& name : Attached((*messages)[seen].data)) ++arrived[name];
    }
    for (const char* name : {"a.txt", "b.txt", "c.txt"}) {
      EXPECT_EQ(arrived[name], 1) << name;
      if (arrived[name] == 0) ++lost;
      if (arrived[name] > 1) ++duplicates;
    }
  }
  std::printf(
      "Compaction kills: %d kills, files lost %d, duplicates after an accepted message %d\n", kills,
      lost, duplicates);
}

// Takes every message it is given, recording the names it carried and its
// Message-ID.
class AcceptingClient : public smtp::Client {
 public:
  Status SendMail(const mime::Mail&, std::span<File> files, const mime::SendOptions& options,
                  const std::function<void()>& accepted) override {
    std::string names;
    for (const File& file : files) names += file.name().substr(file.name().rfind('/') + 1) + " ";
    sent.push_back(options.message_id + " " + names);
    if (accepted) accepted();
    return {};
  }
  std::vector<std::string> sent;  // "<Message-ID> name name "
};

// A power loss takes what was not synced: the journal is cut at every byte
// of its last two records, or its end turned to zero bytes, or its last
// record overwritten with stale bytes, and a pass runs on what is left. A file whose acceptance
// survived is never mailed again; one whose record was torn is mailed again, under its recorded
// Message-ID when its send record survived whole; and no file is lost.
TEST_F(JournalCrashTest, PowerLossAtEveryByteOfTheLastTwoRecords) {
  ASSERT_EQ(mkdir(At("state").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(At("out").c_str(), 0755), 0);
  app.config.Files.journal = At("state/journal");
  app.config.Files.MoveSourceFiles = true;
  app.config.Files.Destination = At("out");
  app.config.Mail.From = "courier@example.org";
  app.sourceRegex = std::make_unique<RE2>("\\.txt$");
  auto pass = [&] {
    auto client = std::make_unique<AcceptingClient>();
    AcceptingClient& sent = *client;
    app.smtp = std::move(client);
    ClearLog();
    app.run();
    return sent.sent;
  };
  // Files in the way keep a.txt and c.txt in the source folder, each in an
  // accepted message: a.txt of the first pass, c.txt of the second.
  Put("src/a.txt", "alpha");
  Put("src/b.txt", "beta");
  Put("out/a.txt", "in the way");
  Put("out/c.txt", "in the way");
  ASSERT_EQ(pass().size(), 1u);
  Put("src/c.txt", "gamma");
  const auto second = pass();
  ASSERT_EQ(second.size(), 1u);
  const std::string c_id = second[0].substr(0, second[0].find(' '));
  const std::string whole = fixture::ReadFile(At("state/journal")).value_or("");
  // The journal ends in c.txt's send record and its acceptance.
  const size_t accepted_at = whole.rfind('\n', whole.size() - 2) + 1;
  const size_t send_at = whole.rfind('\n', accepted_at - 2) + 1;
  ASSERT_TRUE(whole.substr(send_at).contains(" send " + c_id + " 1 ")) << whole;
  ASSERT_TRUE(whole.substr(accepted_at).contains(" accepted " + c_id + " ")) << whole;

  int cuts = 0, duplicates = 0;
  for (size_t cut = send_at; cut <= whole.size(); ++cut) {
    for (bool zeros : {false, true}) {
      if (zeros && cut == whole.size()) continue;
      SCOPED_TRACE(text::Sprintf("cut at %d%s", cut, zeros ? ", zero bytes to the end" : ""));
      std::string content = whole.substr(0, cut);
      if (zeros) content.resize(whole.size(), '\0');
      {
        std::ofstream out(At("state/journal"), std::ios::binary | std::ios::trunc);
        out << content;
      }
      ++cuts;
      const auto mailed = pass();
      for (const std::string& m : mailed) {
        if (m.contains(" a.txt ") || (cut == whole.size() && m.contains(" c.txt "))) ++duplicates;
      }
      // c.txt goes out again unless its acceptance survived; under its
      // Message-ID when its send record did.
      if (cut == whole.size()) {
        EXPECT_EQ(mailed.size(), 0u);
      } else {
        ASSERT_EQ(mailed.size(), 1u);
        EXPECT_TRUE(mailed[0].ends_with(" c.txt ")) << mailed[0];
        EXPECT_EQ(mailed[0].starts_with(c_id + " "), cut >= accepted_at) << mailed[0];
      }
      const bool torn = zeros || (cut != send_at && cut != accepted_at && cut != whole.size());
      EXPECT_EQ(Lines().contains("[warning] Journal \"$TMP/state/journal\" ended in a record torn "
                                 "by a crash during its writing"),
                torn)
          << Lines();
      EXPECT_EQ(fixture::ReadFile(At("src/a.txt")).value_or(""), "alpha");
      EXPECT_EQ(fixture::ReadFile(At("src/c.txt")).value_or(""), "gamma");
    }
  }
  // Stale bytes in place of the last record, ending in a line feed, as a
  // file system may keep after a power loss: the journal goes on from the
  // records before it, so c.txt goes out again under its Message-ID, and
  // a.txt does not.
  const unsigned seed = 20261218;
  std::mt19937 random(seed);
  int overwrites = 0;
  for (int round = 0; round < 40; ++round) {
    const size_t length =
        std::uniform_int_distribution<size_t>(1, whole.size() - accepted_at)(random);
    std::string content = whole.substr(0, accepted_at);
    for (size_t i = 1; i < length; ++i) content += static_cast<char>(random());
    content += '\n';
    SCOPED_TRACE(text::Sprintf("seed %d, round %d, %d bytes", seed, round, length));
    {
      std::ofstream out(At("state/journal"), std::ios::binary | std::ios::trunc);
      out << content;
    }
    ++overwrites;
    const auto mailed = pass();
    for (const std::string& m : mailed) {
      if (m.contains(" a.txt ")) ++duplicates;
    }
    ASSERT_EQ(mailed.size(), 1u);
    EXPECT_EQ(mailed[0], c_id + " c.txt ");
    const std::string record =
        std::to_string(std::count(whole.begin(), whole.begin() + accepted_at, '\n'));
    EXPECT_TRUE(Lines().contains("[error] Journal \"$TMP/state/journal\" is damaged: record " +
                                 record + ": "))
        << Lines();
    EXPECT_FALSE(Lines().contains("torn")) << Lines();
    const std::string copy = DamagedCopy();
    EXPECT_EQ(fixture::ReadFile(copy).value_or(""), content);
    std::remove(copy.c_str());
    EXPECT_EQ(fixture::ReadFile(At("src/a.txt")).value_or(""), "alpha");
    EXPECT_EQ(fixture::ReadFile(At("src/c.txt")).value_or(""), "gamma");
  }
  // With the way clear, the files leave without a mail.
  std::remove(At("out/a.txt").c_str());
  std::remove(At("out/c.txt").c_str());
  EXPECT_EQ(pass().size(), 0u);
  int lost = 0;
  for (const auto& [name, content] :
       {std::pair{"a.txt", "alpha"}, {"b.txt", "beta"}, {"c.txt", "gamma"}}) {
    if (fixture::ReadFile(At(std::string("out/") + name)).value_or("") != content) ++lost;
  }
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(duplicates, 0);
  std::printf(
      "Power loss: %d cuts, %d last records overwritten, files lost %d, duplicates after an "
      "accepted message %d\n",
      cuts, overwrites, lost, duplicates);
}

}  // namespace
}  // namespace filecourier
