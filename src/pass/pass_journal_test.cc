#include "pass/pass_journal.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "base/writer.h"
#include "log/log.h"
#include "pass/dispose.h"
#include "tests/memory_folder.h"
#include "tests/temp_folder.h"

namespace filecourier {
namespace {

constexpr std::time_t kNow = 1'700'000'000;
const JournalSource kSource{.dev = 1, .ino = 99, .path = "src"};

// Passes over a folder in memory, deleting what they sent, with a journal in
// a temporary folder; each PassJournal is one pass, and dropping one without
// its later steps is a crash.
class PassJournalTest : public ::testing::Test {
 protected:
  PassJournalTest() {
    files_.Source = "src";
    files_.JournalPath = temp_.Join("journal");
    files_.DeleteSourceFiles = true;
    Reset();
  }

  // A folder of a.txt and b.txt, no journal, an empty log.
  void Reset() {
    (void)std::remove(files_.JournalPath.c_str());
    folder_ = {};
    folder_.AddFile("a.txt");
    folder_.AddFile("b.txt");
    out_.clear();
  }

  PassJournal Open() {
    auto journal = Journal::Open(files_.JournalPath, kSource, Lookup());
    EXPECT_TRUE(journal) << journal.error().text();
    return PassJournal(std::move(*journal), folder_, files_, log_, now_, disposer_);
  }

  // The journal's look at the files of the folder.
  JournalLookup Lookup() {
    return [this](const std::string& name) -> Result<std::optional<FileIdentity>> {
      auto st = folder_.Inspect(name, true);
      if (!st) return FailureOf(st);
      if (!*st) return std::nullopt;
      return FileIdentity::Of(**st);
    };
  }

  // The files as a pass opens them now.
  std::vector<SentFile> Opened(const std::vector<std::string>& names) {
    std::vector<SentFile> sent;
    for (const std::string& name : names) {
      sent.push_back({name.c_str(), FileIdentity::Of(**folder_.Inspect(name, false)),
                      FileIdentity::Of(**folder_.Inspect(name, true))});
    }
    return sent;
  }

  // Records the send of `names`; returns its Message-ID.
  std::string Send(PassJournal& pass, const std::vector<std::string>& names) {
    mime::SendOptions options;
    EXPECT_TRUE(pass.Send(Opened(names), "a@example.com", options));
    EXPECT_FALSE(options.message_id.empty());
    return options.message_id;
  }

  // The open messages of the journal on disk.
  size_t OpenMessages() {
    auto journal = Journal::Open(files_.JournalPath, kSource, Lookup());
    EXPECT_TRUE(journal) << journal.error().text();
    return journal ? journal->messages().size() : 0;
  }

  // The log without stamps, with `id` shown as "<id>".
  std::string Lines(const std::string& id = "") {
    std::string text = out_.text(), lines;
    for (size_t pos = 0; pos < text.size();) {
      size_t end = text.find('\n', pos);
      std::string line = text.substr(pos, end - pos + 1);
      pos = end + 1;
      line.erase(0, line.find(']') + 1);  // the stamp
      if (size_t at = id.empty() ? std::string::npos : line.find(id); at != std::string::npos) {
        line.replace(at, id.size(), "<id>");
      }
      lines += line;
    }
    return lines;
  }

  fixture::TempFolder temp_;
  fixture::MemoryFolder folder_;
  Files files_;
  StringWriter out_;
  log::Logger log_{out_, log::LevelDebug};
  Clock now_ = [] { return kNow; };
  Disposer disposer_{files_, log_, now_};
};

TEST_F(PassJournalTest, AcceptedAndDisposedLeavesNothingOpen) {
  {
    PassJournal pass = Open();
    EXPECT_TRUE(pass.Settle().leave.empty());
    Send(pass, {"a.txt", "b.txt"});
    pass.Accepted();
    disposer_.Dispose(folder_, Opened({"a.txt", "b.txt"}));
    pass.Done();
    pass.Finish();
  }
  EXPECT_EQ(folder_.Tree(), "");
  EXPECT_EQ(OpenMessages(), 0u);
  EXPECT_EQ(Lines(),
            "[debug] main.app.run: Deleting source file \"a.txt\"\n"
            "[debug] main.app.run: Deleting source file \"b.txt\"\n");
}

// A crash after the send, before the server's answer was recorded: the next
// pass mails the files again, under the same Message-ID only when they are
// the very files that went out, so that the recipient can drop a copy.
TEST_F(PassJournalTest, CrashBeforeAcceptanceMailsAgain) {
  const struct {
    const char* what;
    void (*meanwhile)(fixture::MemoryFolder&);
    bool same_id;
  } cases[] = {
      {"unchanged", [](fixture::MemoryFolder&) {}, true},
      {"written to", [](fixture::MemoryFolder& f) { f.Append("b.txt"); }, false},
      {"replaced", [](fixture::MemoryFolder& f) { f.AddFile("a.txt"); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Reset();
    std::string first;
    {
      PassJournal pass = Open();
      first = Send(pass, {"a.txt", "b.txt"});
    }
    c.meanwhile(folder_);
    PassJournal pass = Open();
    EXPECT_TRUE(pass.Settle().leave.empty());
    const std::string second = Send(pass, {"a.txt", "b.txt"});
    EXPECT_EQ(second == first, c.same_id) << first << " " << second;
    EXPECT_EQ(Lines(first),
              c.same_id
                  ? "[info] Sending the files of message <id> again under its Message-ID, since "
                    "no acceptance of it was recorded\n"
                  : "");
  }
}

// A crash after the server accepted the message: the next pass disposes of
// each file that is still the one sent, without mailing it, and keeps it from
// the selection; a file written to since is a new file, left to be mailed.
TEST_F(PassJournalTest, SettleDisposesOfAcceptedFiles) {
  const struct {
    const char* what;
    void (*meanwhile)(fixture::MemoryFolder&);
    std::set<std::string> settled;
    const char* tree;
  } cases[] = {
      {"unchanged", [](fixture::MemoryFolder&) {}, {"a.txt", "b.txt"}, ""},
      {"one written to", [](fixture::MemoryFolder& f) { f.Append("b.txt"); }, {"a.txt"}, "b.txt\n"},
      {"one gone", [](fixture::MemoryFolder& f) { f.Erase("a.txt"); }, {"b.txt"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Reset();
    std::string id;
    {
      PassJournal pass = Open();
      id = Send(pass, {"a.txt", "b.txt"});
      pass.Accepted();
    }
    c.meanwhile(folder_);
    out_.clear();
    {
      PassJournal pass = Open();
      const PassJournal::Settlement settled = pass.Settle();
      EXPECT_EQ(settled.leave, c.settled);
      EXPECT_TRUE(settled.disposed);
      pass.Finish();
    }
    EXPECT_EQ(folder_.Tree(), c.tree);
    // A file changed since is another file: the message is done with.
    EXPECT_EQ(OpenMessages(), 0u);
    std::string expected;
    for (const std::string& name : c.settled) {
      expected += "[info] Source file \"" + name + "\" went out in message <id>, accepted at " +
                  log::Stamp(kNow) + "; disposing of it without mailing it again\n";
    }
    for (const std::string& name : c.settled) {
      expected += "[debug] main.app.run: Deleting source file \"" + name + "\"\n";
    }
    EXPECT_EQ(Lines(id), expected);
  }
}

// A dry run reads the journal and changes nothing: no journal is created,
// a torn tail stays, and the files of an accepted message are only told
// about, neither disposed of nor recorded as done.
TEST_F(PassJournalTest, DryRunReadsAndChangesNothing) {
  Disposer dry(files_, log_, now_, true);
  {
    auto none = Journal::Open(files_.JournalPath, kSource, Lookup(), {}, true);
    ASSERT_TRUE(none) << none.error().text();
    EXPECT_TRUE(none->messages().empty());
  }
  EXPECT_FALSE(fixture::ReadFile(files_.JournalPath)) << "a dry run created the journal";

  std::string id;
  {
    PassJournal pass = Open();
    id = Send(pass, {"a.txt", "b.txt"});
    pass.Accepted();
  }
  // A record cut short by a crash, which a real pass cuts off.
  { std::ofstream(files_.JournalPath, std::ios::app) << "J1 40 0123"; }
  const auto before = fixture::ReadFile(files_.JournalPath);
  ASSERT_TRUE(before);
  out_.clear();
  {
    auto journal = Journal::Open(files_.JournalPath, kSource, Lookup(), {}, true);
    ASSERT_TRUE(journal) << journal.error().text();
    EXPECT_FALSE(journal->torn().empty());
    PassJournal pass(std::move(*journal), folder_, files_, log_, now_, dry);
    const PassJournal::Settlement settled = pass.Settle();
    EXPECT_EQ(settled.leave, (std::set<std::string>{"a.txt", "b.txt"}));
    EXPECT_TRUE(settled.disposed);
    pass.Finish();
  }
  EXPECT_EQ(fixture::ReadFile(files_.JournalPath).value_or("?"), *before);
  EXPECT_EQ(folder_.Tree(), "a.txt\nb.txt\n");
  const std::string told = "; a pass would dispose of it without mailing it again\n";
  EXPECT_EQ(Lines(id), "[info] Source file \"a.txt\" went out in message <id>, accepted at " +
                           log::Stamp(kNow) + told +
                           "[info] Source file \"b.txt\" went out in message <id>, accepted at " +
                           log::Stamp(kNow) + told +
                           "[info] Dry run: source file \"a.txt\" would be deleted\n"
                           "[info] Dry run: source file \"b.txt\" would be deleted\n");
}

}  // namespace
}  // namespace filecourier
