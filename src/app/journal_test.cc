/*
 * Checks the journal from two sides: real journal files in a temporary folder, opened, written and
 * reopened, and the functions that parse, decide and name steps, fed with values built in memory.
 * The helpers before the fixture make file identities that can be predicted and turn open messages
 * into text, so a case can state its whole expected state as one string. Most tests are tables run
 * by one loop, with each case's label attached to its failures. Tests on disk share the fixture's
 * path, so a loop that reuses it must first remove what the round before left there.
 */
#include "app/journal.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "tests/temp_folder.h"

namespace filecourier {
namespace {

using fixture::ReadFile;
using fixture::TempFolder;

// The device and the nanoseconds are fixed, so a case can change a single field. With the
// defaults, Identity(10) equals the identity that Files() gives its first name.
FileIdentity Identity(ino_t ino, off_t size = 10, time_t mtime = 100, time_t ctime = 100) {
  return {.dev = 2049, .ino = ino, .size = size, .mtime = {mtime, 5}, .ctime = {ctime, 7}};
}

using Names = std::vector<std::string>;

std::vector<JournalFile> Files(std::initializer_list<std::string> names) {
  std::vector<JournalFile> files;
  // Numbering restarts at 10 on every call: Files({"a", "b"}) and Files({"c", "d"}) give "a" and
  // "c" the same identity, so only the name tells them apart.
  ino_t ino = 10;
  for (const std::string& name : names)
    files.push_back({.name = name, .identity = Identity(ino++)});
  return files;
}

// One line per open message: "<id> accepted@<time>|unknown: name name+done".
std::string Describe(const std::vector<JournalMessage>& messages) {
  std::string out;
  for (const JournalMessage& m : messages) {
    out += m.message_id + (m.accepted ? " accepted@" + std::to_string(m.accepted_at) : " unknown") +
           ":";
    // A file that is done stays in the list until its whole message is dropped, hence the mark: "a
    // b+done" is a message still open for "a".
    for (const JournalFile& f : m.files) out += " " + f.name + (f.done ? "+done" : "");
    out += "\n";
  }
  return out;
}

std::vector<std::string> FolderNames(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    names.push_back(e.path().filename().string());
  }
  // Directory iteration has no defined order. Sorted, "journal" comes before every longer name
  // that begins with it, which the checks by index rely on.
  std::sort(names.begin(), names.end());
  return names;
}

class JournalTest : public ::testing::Test {
 protected:
  // Opens the journal of the test; the test fails when that fails.
  Journal Open(Journal::Hook hook = {}) {
    auto journal = Journal::Open(path_, std::move(hook));
    EXPECT_TRUE(journal) << journal.error().text();
    // ASSERT_TRUE needs a function that returns void, and there is no Journal to return here, so
    // the whole test process ends.
    if (!journal) std::abort();
    return std::move(*journal);
  }
  // The marker differs from "", so a missing file cannot pass for an empty one.
  std::string Content() const { return ReadFile(path_).value_or("<unreadable>"); }

  // Must stay declared before path_, whose initializer calls dir_.Join().
  TempFolder dir_;
  const std::string path_ = dir_.Join("journal");
};

// Each step survives a reopening, which sees what the pass had reached; a
// message whose files are all done leaves the journal.
TEST_F(JournalTest, StepsSurviveReopening) {
  // Holds the bytes that would break a record if written raw: the space separates fields, the line
  // feed ends a record and "%" starts an escape. The 0xff covers bytes above DEL.
  const std::string name_with_space = "a b%\n\xff.txt";
  const struct {
    const char* what;
    std::function<void(Journal&)> steps;
    std::string open;  // Describe() after reopening
  } cases[] = {
      {"nothing yet", [](Journal&) {}, ""},
      {"sent, outcome unknown",
       [&](Journal& j) {
         ASSERT_TRUE(j.Send("<id1@x>", Files({"a", name_with_space})));
       },
       "<id1@x> unknown: a " + name_with_space + "\n"},
      {"accepted",
       [](Journal& j) {
         ASSERT_TRUE(j.Send("<id1@x>", Files({"a", "b"})));
         ASSERT_TRUE(j.Accepted("<id1@x>", 1700000000));
       },
       "<id1@x> accepted@1700000000: a b\n"},
      {"one file done",
       [](Journal& j) {
         ASSERT_TRUE(j.Send("<id1@x>", Files({"a", "b"})));
         ASSERT_TRUE(j.Accepted("<id1@x>", 1700000000));
         ASSERT_TRUE(j.Done("<id1@x>", Names{"b"}));
       },
       "<id1@x> accepted@1700000000: a b+done\n"},
      {"all done",
       [](Journal& j) {
         ASSERT_TRUE(j.Send("<id1@x>", Files({"a", "b"})));
         ASSERT_TRUE(j.Accepted("<id1@x>", 1700000000));
         ASSERT_TRUE(j.Done("<id1@x>", Names{"b"}));
         ASSERT_TRUE(j.Done("<id1@x>", Names{"a"}));
       },
       ""},
      {"all done in one record",
       [](Journal& j) {
         ASSERT_TRUE(j.Send("<id1@x>", Files({"a", "b", "c"})));
         ASSERT_TRUE(j.Accepted("<id1@x>", 1700000000));
         // Named in another order than sent, since a done record finds its files by name and not
         // by position.
         ASSERT_TRUE(j.Done("<id1@x>", Names{"c", "a", "b"}));
       },
       ""},
      {"a new send supersedes an unknown outcome, never an accepted message",
       [](Journal& j) {
         ASSERT_TRUE(j.Send("<old@x>", Files({"a"})));
         ASSERT_TRUE(j.Accepted("<old@x>", 1));
         // Still unknown when <new@x> is sent, so it is dropped then; <old@x> was accepted and
         // stays, although its file is not done.
         ASSERT_TRUE(j.Send("<lost@x>", Files({"b"})));
         ASSERT_TRUE(j.Send("<new@x>", Files({"b", "c"})));
       },
       "<old@x> accepted@1: a\n<new@x> unknown: b c\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts without a file; removing one that does not exist is no error.
    std::filesystem::remove(path_);
    {
      Journal journal = Open();
      // A failed ASSERT_TRUE inside the lambda leaves only the lambda, so the checks below still
      // run for that case.
      c.steps(journal);
      EXPECT_EQ(Describe(journal.messages()), c.open);
    }
    Journal reopened = Open();
    EXPECT_EQ(reopened.damage(), "");
    EXPECT_EQ(Describe(reopened.messages()), c.open);
    // Finish keeps exactly what is open, and nothing when nothing is.
    ASSERT_TRUE(reopened.Finish());
    EXPECT_EQ(Describe(Open().messages()), c.open);
    if (c.open.empty()) {
      EXPECT_EQ(Content(), "");
    }
  }
  // Only path_ is removed between cases, so a temporary or set-aside file left by any of them
  // would show up here.
  EXPECT_EQ(FolderNames(dir_.path()), std::vector<std::string>{"journal"});
}

// Compares with literal text, because a round trip would still pass if writer and reader changed
// together. The length 12 is "done" (4), a space, "<a@b>" (5), a space and "x".
TEST_F(JournalTest, RecordFormat) {
  // The checksum as sha256sum prints it for the payload.
  EXPECT_EQ(
      JournalRecord("done <a@b> x"),
      "J1 12 114ff2fc4bee5348604d9335421bdb9f5234680c6c714d5e06f157c13e7c436f done <a@b> x\n");
  Journal journal = Open();
  ASSERT_TRUE(journal.Send(
      "<i d@x>",
      {{.name = "r%1.pdf",
        .identity = {.dev = 1, .ino = 2, .size = 3, .mtime = {4, 5}, .ctime = {6, 7}}}}));
  std::string content = Content();
  ASSERT_TRUE(content.starts_with("J1 ")) << content;
  // Nanoseconds are padded to nine digits: {4, 5} becomes 4.000000005, where "4.5" would read as
  // half a second. The first 1 is the file count, then come device 1, inode 2 and size 3. "%"
  // becomes "%25", so "r%1.pdf" turns into "r%251.pdf".
  EXPECT_TRUE(content.ends_with(" send <i%20d@x> 1 1 2 3 4.000000005 6.000000007 r%251.pdf\n"))
      << content;
}

// Truncated at any byte inside a record, any byte flipped, or bytes that are
// not a journal: the damage is found, the journal set aside untouched under
// a new name, and a fresh one started.
TEST_F(JournalTest, DamageIsFoundAndSetAside) {
  {
    Journal journal = Open();
    ASSERT_TRUE(journal.Send("<id1@x>", Files({"a", "b"})));
    ASSERT_TRUE(journal.Accepted("<id1@x>", 1700000000));
    ASSERT_TRUE(journal.Done("<id1@x>", Names{"a"}));
  }
  const std::string whole = Content();
  std::vector<std::pair<std::string, std::string>> damaged;  // what, content
  for (size_t cut = 1; cut < whole.size(); ++cut) {
    // A cut right after a line feed leaves only whole records, which the last loop of this test
    // expects to be sound.
    if (whole[cut - 1] != '\n')
      damaged.emplace_back("cut at " + std::to_string(cut), whole.substr(0, cut));
  }
  const size_t first_flip = damaged.size();
  for (size_t at = 0; at < whole.size(); ++at) {
    std::string flipped = whole;
    // Flipping one bit always changes the byte: "J" becomes "j", a space a zero byte, a line feed
    // "*", and a checksum's "a" an "A", which is not a lowercase digit.
    flipped[at] ^= 0x20;
    damaged.emplace_back("byte flipped at " + std::to_string(at), flipped);
  }
  // The fixed seed gives the same bytes on every run.
  std::mt19937 random(12);
  std::string noise(200, '\0');
  for (char& c : noise) c = static_cast<char>(random());
  damaged.emplace_back("random bytes", noise);
  damaged.emplace_back("a stray line", whole + "J1 3 x abc\n");
  // A whole record that names a message never sent.
  damaged.emplace_back("done of an unknown message", JournalRecord("done <zz@x> a"));
  // Length and checksum are right and "b" was sent; "z" alone makes the record damaged.
  damaged.emplace_back("done of a file not sent", whole + JournalRecord("done <id1@x> b z"));

  for (const auto& [what, content] : damaged) {
    EXPECT_FALSE(ParseJournal(content)) << what;
  }
  // Setting aside, for one damage of each kind.
  for (const auto& [what, content] : {damaged.front(), damaged[first_flip], damaged.back()}) {
    SCOPED_TRACE(what);
    for (const auto& name : FolderNames(dir_.path())) std::filesystem::remove(dir_.Join(name));
    // The unnamed stream is destroyed at the end of this statement, so the content is flushed and
    // the file closed before the journal is opened.
    std::ofstream(path_, std::ios::binary) << content;
    Journal journal = Open();
    EXPECT_TRUE(journal.messages().empty());
    auto names = FolderNames(dir_.path());
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0], "journal");
    ASSERT_TRUE(names[1].starts_with("journal.damaged-")) << names[1];
    EXPECT_EQ(ReadFile(dir_.Join(names[1])).value_or(""), content);
    EXPECT_TRUE(journal.damage().starts_with("record ")) << journal.damage();
    EXPECT_TRUE(journal.damage().ends_with("set aside as \"" + dir_.Join(names[1]) + "\""))
        << journal.damage();
    EXPECT_EQ(Content(), "");
  }
  // The whole journal, and each prefix of whole records, is sound.
  for (size_t end = 0; end <= whole.size(); end = whole.find('\n', end) + 1) {
    EXPECT_TRUE(ParseJournal(whole.substr(0, end))) << end;
    if (end == whole.size()) break;
  }
}

// The decision for one entry, by the state of its message and whether the
// file is still the one that was sent.
TEST_F(JournalTest, DecideEntry) {
  std::vector<JournalMessage> messages = {
      {.message_id = "<acc@x>", .files = Files({"a", "b"}), .accepted = true, .accepted_at = 5},
      {.message_id = "<unk@x>", .files = Files({"c", "d"})},
  };
  // "a" keeps the message open, so the case for "b" shows that a file's own done mark decides,
  // even with its identity unchanged.
  messages[0].files[1].done = true;
  const FileIdentity a = messages[0].files[0].identity, unk = messages[1].files[0].identity;
  // The changed cases alter size, mtime, ctime or inode one at a time, so a comparison that
  // skipped one of them would fail its case. The last case keeps the identity of "a" and changes
  // only the name.
  const struct {
    const char* what;
    const char* name;
    FileIdentity current;
    JournalDecision::Kind want;
    const char* id;
  } cases[] = {
      {"accepted, unchanged", "a", a, JournalDecision::kDispose, "<acc@x>"},
      {"accepted, grown", "a", Identity(a.ino, a.size + 1), JournalDecision::kNew, ""},
      {"accepted, written in the same size", "a", Identity(a.ino, a.size, 101),
       JournalDecision::kNew, ""},
      {"accepted, attributes changed", "a", Identity(a.ino, a.size, 100, 101),
       JournalDecision::kNew, ""},
      {"accepted, replaced", "a", Identity(99), JournalDecision::kNew, ""},
      {"accepted, already done", "b", messages[0].files[1].identity, JournalDecision::kNew, ""},
      {"unknown outcome, unchanged", "c", unk, JournalDecision::kMailAgain, "<unk@x>"},
      {"unknown outcome, changed", "c", Identity(unk.ino, 1), JournalDecision::kNew, ""},
      {"the same file under another name", "z", a, JournalDecision::kNew, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    JournalDecision d = DecideEntry(messages, c.name, c.current);
    EXPECT_EQ(d.kind, c.want);
    // A kNew decision carries no message, which is compared as "".
    EXPECT_EQ(d.message ? d.message->message_id : "", c.id);
  }
}

// A Message-ID is reused only for exactly the files of the message whose
// outcome is unknown, each unchanged.
TEST_F(JournalTest, ReusableMessageId) {
  std::vector<JournalMessage> messages = {
      {.message_id = "<acc@x>", .files = Files({"a"}), .accepted = true},
      {.message_id = "<unk@x>", .files = Files({"c", "d"})},
  };
  const FileIdentity c = messages[1].files[0].identity, d = messages[1].files[1].identity;

  using Selected = std::vector<std::pair<std::string, FileIdentity>>;
  // Both directions of "exactly" are covered: a file too many and a file too few each rule the ID
  // out, and an empty selection matches no message.
  const struct {
    const char* what;
    Selected selected;
    std::optional<std::string> want;
  } cases[] = {
      {"the same files", {{"c", c}, {"d", d}}, "<unk@x>"},
      {"one changed", {{"c", c}, {"d", Identity(d.ino, 1)}}, std::nullopt},
      {"one more", {{"c", c}, {"d", d}, {"e", Identity(50)}}, std::nullopt},
      {"one fewer", {{"c", c}}, std::nullopt},
      {"an accepted one", {{"a", messages[0].files[0].identity}}, std::nullopt},
      {"nothing", {}, std::nullopt},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(ReusableMessageId(messages, k.selected), k.want) << k.what;
  }
}

// The hook sees each step once, in the order of a pass.
TEST_F(JournalTest, HookSeesEachStep) {
  // Declared before the journal, so that it outlives the hook that refers to it.
  std::string seen;
  Journal journal =
      Open([&](JournalStep step) { seen += std::string(JournalStepName(step)) + " "; });
  ASSERT_TRUE(journal.Send("<i@x>", Files({"a"})));
  ASSERT_TRUE(journal.Accepted("<i@x>", 1));
  ASSERT_TRUE(journal.Done("<i@x>", Names{"a"}));
  ASSERT_TRUE(journal.Finish());
  // The only file is done, so nothing is open at Finish and the file is truncated; the steps of
  // the temporary file and its rename therefore do not appear.
  EXPECT_EQ(seen, "before-send sent before-accepted accepted before-done done before-compaction ");
  for (const char* name : {"before-send", "sent", "before-accepted", "accepted", "before-done",
                           "done", "before-compaction"}) {
    auto step = JournalStepNamed(name);
    ASSERT_TRUE(step) << name;
    EXPECT_EQ(JournalStepName(*step), name);
  }
  EXPECT_FALSE(JournalStepNamed("nowhere"));
}

}  // namespace
}  // namespace filecourier
