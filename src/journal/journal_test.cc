#include "journal/journal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>

#include "journal/file.h"
#include "base/unique_fd.h"
#include "tests/temp_folder.h"
#include "text/format.h"

namespace filecourier {
namespace {

using fixture::ReadFile;
using fixture::TempFolder;

FileIdentity Identity(ino_t ino, off_t size = 10, time_t mtime = 100, time_t ctime = 100) {
  return {.dev = 2049, .ino = ino, .size = size, .mtime = {mtime, 5}, .ctime = {ctime, 7}};
}

using Names = std::vector<std::string>;

std::vector<JournalFile> Files(std::initializer_list<std::string> names) {
  std::vector<JournalFile> files;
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
  std::sort(names.begin(), names.end());
  return names;
}

class JournalTest : public ::testing::Test {
 protected:
  // Opens the journal of the test; the test fails when that fails.
  Journal Open(Journal::Hook hook = {}) {
    auto journal = Journal::Open(path_, source_, current_, std::move(hook));
    EXPECT_TRUE(journal) << journal.error().text();
    if (!journal) std::abort();
    return std::move(*journal);
  }
  std::string Content() const { return ReadFile(path_).value_or("<unreadable>"); }
  // Empties the test's folder.
  void Clear() {
    for (const auto& name : FolderNames(dir_.path())) std::filesystem::remove_all(dir_.Join(name));
  }

  // The source folder's files as the journal's lookup finds them; any other
  // name is gone.
  std::map<std::string, Result<std::optional<FileIdentity>>> present_;
  const JournalLookup current_ = [this](const std::string& name) {
    auto file = present_.find(name);
    return file == present_.end() ? Result<std::optional<FileIdentity>>(std::nullopt)
                                  : file->second;
  };

  TempFolder dir_;
  const std::string path_ = dir_.Join("journal");
  const JournalSource source_{.dev = 2049, .ino = 77, .path = "/var/spool/out going"};
  const std::string header_ = JournalHeader(source_);
};

// Each step survives a reopening, which sees what the pass had reached; a
// message whose files are all done leaves the journal.
TEST_F(JournalTest, StepsSurviveReopening) {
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
         ASSERT_TRUE(j.Done("<id1@x>", Names{"c", "a", "b"}));
       },
       ""},
      {"a new send supersedes an unknown outcome, never an accepted message",
       [](Journal& j) {
         ASSERT_TRUE(j.Send("<old@x>", Files({"a"})));
         ASSERT_TRUE(j.Accepted("<old@x>", 1));
         ASSERT_TRUE(j.Send("<lost@x>", Files({"b"})));
         ASSERT_TRUE(j.Send("<new@x>", Files({"b", "c"})));
       },
       "<old@x> accepted@1: a\n<new@x> unknown: b c\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(path_);
    {
      Journal journal = Open();
      c.steps(journal);
      EXPECT_EQ(Describe(journal.messages()), c.open);
    }
    {
      Journal reopened = Open();
      EXPECT_EQ(reopened.damage(), "");
      EXPECT_EQ(Describe(reopened.messages()), c.open);
      // While one holds the journal, no other can open it.
      auto second = Journal::Open(path_, source_, current_);
      EXPECT_EQ(second ? "" : second.error().text(), "another process holds its lock");
      // Finish keeps exactly what is open, and nothing when nothing is.
      ASSERT_TRUE(reopened.Compact());
    }
    EXPECT_EQ(Describe(Open().messages()), c.open);
    if (c.open.empty()) {
      EXPECT_EQ(Content(), header_);
    }
  }
  EXPECT_EQ(FolderNames(dir_.path()), std::vector<std::string>{"journal"});
}

TEST_F(JournalTest, RecordFormat) {
  EXPECT_EQ(header_, "filecourier-journal 2 2049 77 /var/spool/out%20going\n");
  // The checksum as sha256sum prints it for the payload.
  EXPECT_EQ(
      FrameRecord("done <a@b> x"),
      "J1 12 114ff2fc4bee5348604d9335421bdb9f5234680c6c714d5e06f157c13e7c436f done <a@b> x\n");
  Journal journal = Open();
  ASSERT_TRUE(journal.Send(
      "<i d@x>",
      {{.name = "r%1.pdf",
        .identity = {.dev = 1, .ino = 2, .size = 3, .mtime = {4, 5}, .ctime = {6, 7}}}}));
  std::string content = Content();
  ASSERT_TRUE(content.starts_with(header_ + "J1 ")) << content;
  EXPECT_TRUE(content.ends_with(" send <i%20d@x> 1 1 2 3 4.000000005 6.000000007 r%251.pdf\n"))
      << content;
}

// Records longer than a write, written in pieces, are each one line framing
// the whole payload.
TEST_F(JournalTest, LongRecordsAreFramedWhole) {
  std::vector<JournalFile> files;
  Names names;
  for (ino_t i = 0; i < 6000; ++i) {
    names.push_back("scan-" + std::to_string(i) + ".pdf");
    files.push_back({.name = names.back(), .identity = Identity(i + 10)});
  }
  const std::string send = Payload(SendRecord{.message_id = "<big@x>", .files = files});
  const std::string accepted = Payload(AcceptedRecord{.message_id = "<big@x>", .when = 1});
  const std::string done = Payload(DoneRecord{.message_id = "<big@x>", .names = names});
  ASSERT_GT(send.size(), size_t{4} << 16);  // several blocks of 64 KiB
  ASSERT_GT(done.size(), size_t{1} << 16);
  Journal journal = Open();
  ASSERT_TRUE(journal.Send("<big@x>", files));
  ASSERT_TRUE(journal.Accepted("<big@x>", 1));
  ASSERT_TRUE(journal.Done("<big@x>", names));
  // Compared whole, and not printed: some 400 KB.
  EXPECT_TRUE(Content() == header_ + FrameRecord(send) + FrameRecord(accepted) + FrameRecord(done));
}

// Cut at any byte, as a crash during an append leaves it, or its end turned
// to zero bytes: the torn last record is dropped, and every whole record
// before it kept.
TEST_F(JournalTest, TornLastRecordIsDropped) {
  {
    Journal journal = Open();
    ASSERT_TRUE(journal.Send("<id1@x>", Files({"a", "b"})));
    ASSERT_TRUE(journal.Accepted("<id1@x>", 1700000000));
    ASSERT_TRUE(journal.Done("<id1@x>", Names{"a"}));
    ASSERT_TRUE(journal.Send("<id2@x>", Files({"c"})));
  }
  const std::string whole = Content();
  // Where each record ends, and what the journal holds after it.
  std::vector<std::pair<size_t, std::string>> ends = {{header_.size(), ""}};
  for (size_t end = header_.size(); end < whole.size();) {
    end = whole.find('\n', end) + 1;
    auto parsed = ParseJournal(whole.substr(0, end));
    ASSERT_TRUE(parsed) << parsed.error().text();
    EXPECT_EQ(parsed->torn, "");
    ends.emplace_back(end, Describe(parsed->messages));
  }
  ASSERT_EQ(ends.size(), 5u);
  size_t record = 0;
  for (size_t cut = header_.size(); cut < whole.size(); ++cut) {
    while (cut >= ends[record + 1].first) ++record;
    for (bool zeros : {false, true}) {
      SCOPED_TRACE(text::Sprintf("cut at %d%s", cut, zeros ? ", zero bytes to the end" : ""));
      std::string content = whole.substr(0, cut);
      if (zeros) content.resize(whole.size(), '\0');
      auto parsed = ParseJournal(content);
      ASSERT_TRUE(parsed) << parsed.error().text();
      EXPECT_EQ(Describe(parsed->messages), ends[record].second);
      EXPECT_EQ(parsed->sound, ends[record].first);
      EXPECT_EQ(parsed->torn.empty(), content.size() == ends[record].first);
    }
  }
  // Opened, the journal cuts the tail off, says so and goes on appending.
  std::ofstream(path_, std::ios::binary | std::ios::trunc) << whole.substr(0, whole.size() - 5);
  {
    Journal journal = Open();
    EXPECT_EQ(journal.torn(), text::Sprintf("record 4, cut short after %d bytes",
                                            whole.size() - 5 - ends[3].first));
    EXPECT_EQ(journal.damage(), "");
    EXPECT_EQ(Describe(journal.messages()), ends[3].second);
    EXPECT_EQ(Content(), whole.substr(0, ends[3].first));
    ASSERT_TRUE(journal.Send("<id3@x>", Files({"d"})));
  }
  Journal reopened = Open();
  EXPECT_EQ(reopened.torn(), "");
  EXPECT_EQ(Describe(reopened.messages()),
            "<id1@x> accepted@1700000000: a+done b\n<id3@x> unknown: d\n");
}

// Damage that no crash leaves (a byte flipped, a stray line, a sound record
// that the records before it do not allow), at the end or earlier: the
// journal is what the records before the first unsound one describe, as if
// it had ended there. Opened, it keeps a copy of the whole file, says which
// record was found and why, and goes on from those records.
TEST_F(JournalTest, DamageLeavesTheSoundPrefix) {
  {
    Journal journal = Open();
    ASSERT_TRUE(journal.Send("<id1@x>", Files({"a", "b"})));
    ASSERT_TRUE(journal.Accepted("<id1@x>", 1700000000));
    ASSERT_TRUE(journal.Done("<id1@x>", Names{"a"}));
  }
  const std::string whole = Content();
  // Where record k+1 begins, and what the records before it describe.
  std::vector<std::pair<size_t, std::string>> records;
  for (size_t at = header_.size(); at <= whole.size(); at = whole.find('\n', at) + 1) {
    auto parsed = ParseJournal(whole.substr(0, at));
    ASSERT_TRUE(parsed) << parsed.error().text();
    records.emplace_back(at, Describe(parsed->messages));
    if (at == whole.size()) break;
  }
  ASSERT_EQ(records.size(), 4u);
  struct Case {
    std::string what;
    std::string content;
    size_t record;       // the first unsound one
    std::string reason;  // "" for any
  };
  std::vector<Case> cases;
  // Every byte of the records but the last line feed, whose loss is a cut.
  for (size_t at = header_.size(); at + 1 < whole.size(); ++at) {
    std::string flipped = whole;
    flipped[at] ^= 0x20;
    size_t record = 1;
    while (records[record].first <= at) ++record;
    cases.push_back({"byte flipped at " + std::to_string(at), flipped, record, ""});
  }
  std::string bad_checksum = FrameRecord("done <id1@x> b");
  bad_checksum[bad_checksum.find(' ', 3) + 1] ^= 1;
  const std::string hash(64, 'a');
  const struct {
    const char* what;
    std::string line;
    std::string reason;
  } lines[] = {
      {"an empty line", "\n", "an empty line"},
      {"text", "notes\n", "a line without the record mark"},
      {"a wrong checksum", bad_checksum, "a checksum that does not match the record"},
      {"a record head without a checksum", "J1 40 0123\n",
       "a record head without a length and a checksum"},
      {"a length that wraps", "J1 18446744073709551615 " + hash + " x\n",
       "a length (18446744073709551615) past the end of the journal"},
      {"a length past the end", "J1 9999 " + hash + " x\n",
       "a length (9999) past the end of the journal"},
      {"a length short of the line's end", "J1 1 " + hash + " xy\n",
       "a length (1) that does not end at the line's end"},
      {"a sound record of an unknown kind", FrameRecord("hello <id1@x>"),
       "a record of an unknown kind, \"hello\""},
      {"a second acceptance", FrameRecord(Payload(AcceptedRecord{"<id1@x>", 5})),
       "a second acceptance of message \"<id1@x>\""},
      {"an acceptance of a message never sent", FrameRecord(Payload(AcceptedRecord{"<zz@x>", 5})),
       "an acceptance of message \"<zz@x>\", which is not open"},
      {"a done record of a message never sent", FrameRecord("done <zz@x> a"),
       "a done record of message \"<zz@x>\", which is not open"},
      {"a done record of a file never sent", FrameRecord("done <id1@x> b z"),
       "a done record of file \"z\", which message \"<id1@x>\" did not carry"},
      {"a send record cut short", FrameRecord("send <id2@x> 2 1 2 3 4.000000005 6.000000007 q"),
       "a send record cut short"},
  };
  for (const auto& l : lines) {
    cases.push_back({std::string(l.what) + ", last", whole + l.line, 4, l.reason});
  }
  // Earlier: the sound records after the unsound one count for nothing.
  cases.push_back({"text after the send", whole.substr(0, records[1].first) + "notes\n" +
                                              whole.substr(records[1].first),
                   2, "a line without the record mark"});
  cases.push_back({"a done record of a file never sent, then a sound one",
                   whole.substr(0, records[2].first) + FrameRecord("done <id1@x> z") +
                       whole.substr(records[2].first),
                   3, "a done record of file \"z\", which message \"<id1@x>\" did not carry"});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto parsed = ParseJournal(c.content);
    ASSERT_TRUE(parsed) << parsed.error().text();
    EXPECT_EQ(parsed->torn, "");
    if (c.reason.empty()) {
      EXPECT_TRUE(parsed->damage.starts_with(text::Sprintf("record %d: ", c.record)))
          << parsed->damage;
    } else {
      EXPECT_EQ(parsed->damage, text::Sprintf("record %d: %s", c.record, c.reason));
    }
    EXPECT_EQ(parsed->sound, records[c.record - 1].first);
    EXPECT_EQ(Describe(parsed->messages), records[c.record - 1].second);
  }
  // Opened: a flipped byte, and every line.
  for (const Case& c : cases) {
    if (c.reason.empty() && &c != &cases.front()) continue;
    SCOPED_TRACE(c.what);
    Clear();
    std::ofstream(path_, std::ios::binary) << c.content;
    const std::string prefix = c.content.substr(0, records[c.record - 1].first);
    {
      Journal journal = Open();
      EXPECT_EQ(Describe(journal.messages()), records[c.record - 1].second);
      EXPECT_EQ(Content(), prefix);
      auto names = FolderNames(dir_.path());
      ASSERT_EQ(names.size(), 2u);
      EXPECT_EQ(names[0], "journal");
      ASSERT_TRUE(names[1].starts_with("journal.damaged-")) << names[1];
      EXPECT_EQ(ReadFile(dir_.Join(names[1])).value_or(""), c.content);
      EXPECT_TRUE(journal.damage().starts_with(text::Sprintf("record %d: ", c.record)))
          << journal.damage();
      EXPECT_TRUE(journal.damage().ends_with(
          "; a copy of the whole file is kept as \"" + dir_.Join(names[1]) +
          "\"; going on from the records before it"))
          << journal.damage();
      // The journal goes on from there.
      ASSERT_TRUE(journal.Send("<id9@x>", Files({"z"})));
    }
    Journal reopened = Open();
    EXPECT_EQ(reopened.damage(), "");
    // A new send supersedes a message of unknown outcome.
    EXPECT_EQ(Describe(reopened.messages()),
              (c.record == 2 ? "" : records[c.record - 1].second) + "<id9@x> unknown: z\n");
  }
}

// A header that names no folder for sure ties no record to this one: the
// journal goes on as a new one, after a copy of the whole file is kept. A
// header without the folder's identity is such a header of this format.
TEST_F(JournalTest, DamagedHeaderStartsANewJournal) {
  const std::string record = FrameRecord(Payload(AcceptedRecord{"<id1@x>", 5}));
  const struct {
    const char* what;
    std::string content;
    std::string reason;
  } cases[] = {
      {"cut short", header_.substr(0, header_.size() - 1), "header: cut short"},
      {"a field more", "filecourier-journal 2 1 2 x y\n" + record, "header: malformed"},
      {"without the folder's identity", "filecourier-journal 2\n", "header: malformed"},
      {"a byte flipped in the device",
       std::string("filecourier-journal 2 20\x14") + "9 77 x\n" + record,
       "header: malformed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Clear();
    auto parsed = ParseJournal(c.content);
    ASSERT_TRUE(parsed) << parsed.error().text();
    EXPECT_EQ(parsed->damage, c.reason);
    std::ofstream(path_, std::ios::binary) << c.content;
    Journal journal = Open();
    EXPECT_TRUE(journal.messages().empty());
    EXPECT_EQ(Content(), header_);
    auto names = FolderNames(dir_.path());
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(ReadFile(dir_.Join(names[1])).value_or(""), c.content);
    EXPECT_EQ(journal.damage(), c.reason + "; a copy of the whole file is kept as \"" +
                                    dir_.Join(names[1]) + "\"; going on from a new journal");
  }
}

// What the journal refuses at its opening: the failure names the reason,
// and the path and everything beside it stay as they were. A journal of the
// version before headers that was left empty is taken as a new one.
TEST_F(JournalTest, UnfitFilesAreRefusedUntouched) {
  const std::string other = text::Sprintf(
      "it is the journal of source folder %q (device 2049, inode 78), not of %q (device 2049, "
      "inode 77)",
      "/elsewhere", source_.path);
  const std::string not_a_journal =
      "it does not begin with a journal header: it is no journal, or one written by a version "
      "that wrote none";
  UniqueFd holder;  // holds the lock of a journal for the case that needs it
  const struct {
    const char* what;
    std::function<void()> make;
    std::string want;  // the failure; "" when the journal opens
  } cases[] = {
      {"a named pipe", [&] { ASSERT_EQ(mkfifo(path_.c_str(), 0600), 0); },
       "it is a named pipe, not a regular file"},
      {"a folder", [&] { ASSERT_EQ(mkdir(path_.c_str(), 0700), 0); },
       "it is a folder, not a regular file"},
      {"a symbolic link", [&] { std::filesystem::create_symlink("elsewhere", path_); },
       "it is a symbolic link, not a regular file"},
      {"writable by others",
       [&] {
         std::ofstream(path_) << header_;
         ASSERT_EQ(chmod(path_.c_str(), 0666), 0);
       },
       "it is writable by group or others (mode 0666)"},
      {"writable by the group",
       [&] {
         std::ofstream(path_) << header_;
         ASSERT_EQ(chmod(path_.c_str(), 0620), 0);
       },
       "it is writable by group or others (mode 0620)"},
      {"owned by another user",
       [&] {
         std::ofstream(path_) << header_;
         ASSERT_EQ(chmod(path_.c_str(), 0600), 0);
         ASSERT_EQ(chown(path_.c_str(), geteuid() + 1, getegid()), 0);
       },
       text::Sprintf("it is owned by user %d, not by user %d who runs the pass", geteuid() + 1,
                     geteuid())},
      {"in a folder that others may write",
       [&] { ASSERT_EQ(chmod(dir_.path().c_str(), 0777), 0); },
       text::Sprintf("its folder %q is writable by others and not sticky (mode 0777)",
                     dir_.path())},
      {"in a sticky folder that others may write",
       [&] { ASSERT_EQ(chmod(dir_.path().c_str(), 01777), 0); }, ""},
      {"larger than a journal grows",
       [&] {
         std::ofstream(path_) << header_;
         ASSERT_EQ(truncate(path_.c_str(), (64 << 20) + 1), 0);
       },
       "it is larger than 67108864 bytes"},
      {"a configuration", [&] { std::ofstream(path_) << R"({"smtp":{"host":"mx"}})"; },
       not_a_journal},
      {"a journal of the version before headers",
       [&] { std::ofstream(path_) << FrameRecord("done <zz@x> a"); }, not_a_journal},
      {"a journal of another format",
       [&] { std::ofstream(path_) << "filecourier-journal 3 1 2 x\n"; },
       "it is a journal of format \"3\", which this version does not read"},
      {"a journal of another source folder",
       [&] {
         std::ofstream(path_) << JournalHeader({.dev = 2049, .ino = 78, .path = "/elsewhere"});
       },
       other},
      {"a journal another process holds",
       [&] {
         std::ofstream(path_) << header_;
         holder.reset(open(path_.c_str(), O_RDONLY | O_CLOEXEC));
         ASSERT_EQ(flock(holder.get(), LOCK_EX | LOCK_NB), 0);
       },
       "another process holds its lock"},
      {"an empty file", [&] { std::ofstream(path_) << ""; }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Clear();
    ASSERT_EQ(chmod(dir_.path().c_str(), 0700), 0);
    c.make();
    const auto names = FolderNames(dir_.path());
    struct stat before {};
    lstat(path_.c_str(), &before);
    // A named pipe is never read: that would block.
    Result<std::string> content = Fail("not read");
    if (S_ISREG(before.st_mode)) content = ReadFile(path_);
    auto journal = Journal::Open(path_, source_, current_);
    EXPECT_EQ(journal ? "" : journal.error().text(), c.want);
    if (c.want.empty()) {
      EXPECT_EQ(Content(), header_);
      EXPECT_EQ(FolderNames(dir_.path()), std::vector<std::string>{"journal"});
      continue;
    }
    struct stat after {};
    lstat(path_.c_str(), &after);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_size, before.st_size);
    if (S_ISREG(before.st_mode) && before.st_size < 4096) {
      EXPECT_EQ(ReadFile(path_).value_or("?"), content.value_or("-"));
    }
    EXPECT_EQ(FolderNames(dir_.path()), names);
    holder.reset();
  }
  ASSERT_EQ(chmod(dir_.path().c_str(), 0700), 0);
}

// A remount can give the source folder another device number. A journal of
// the same path and inode is taken over and stamped with the new device
// when it holds no open message, or when each file of its open messages
// that is still there is the file recorded (its inode, size and times; a
// file done with is not looked at); it is refused untouched otherwise.
TEST_F(JournalTest, TheSameFolderUnderANewDeviceNumber) {
  const JournalSource old{.dev = 2048, .ino = source_.ino, .path = source_.path};
  // a, b and c as recorded under the old device; b is done with.
  std::vector<JournalFile> files = Files({"a", "b", "c"});
  for (JournalFile& f : files) f.identity.dev = old.dev;
  const auto now = [&](size_t i) {
    FileIdentity identity = files[i].identity;
    identity.dev = source_.dev;
    return identity;
  };
  const std::string moved =
      "source folder \"/var/spool/out going\" was device 2048 and is device 2049 now, under the "
      "same path and inode";
  const std::string other = text::Sprintf(
      "it is the journal of source folder %q (device 2048, inode 77), not of %q (device 2049, "
      "inode 77)",
      source_.path, source_.path);
  const struct {
    const char* what;
    JournalSource written;
    bool open;  // an accepted message of a, b and c stays open
    std::map<std::string, Result<std::optional<FileIdentity>>> present;
    std::string want;  // the failure; "" when it is taken over
  } cases[] = {
      {"no open message", old, false, {}, ""},
      {"every file there unchanged", old, true, {{"a", now(0)}, {"c", now(2)}}, ""},
      {"a file gone", old, true, {{"c", now(2)}}, ""},
      {"a file done with and replaced", old, true,
       {{"a", now(0)}, {"b", Identity(99)}, {"c", now(2)}}, ""},
      {"a file written to", old, true,
       {{"a", now(0)}, {"c", Identity(files[2].identity.ino, 11)}},
       other + ", and its file \"c\" is not the file it recorded"},
      {"a file replaced in the same size and times", old, true,
       {{"a", [&] {
          FileIdentity replaced = now(0);
          ++replaced.ino;
          return replaced;
        }()}},
       other + ", and its file \"a\" is not the file it recorded"},
      {"a file that cannot be inspected", old, true, {{"a", Fail("Permission denied")}},
       other + ", and its file \"a\" cannot be compared: Permission denied"},
      {"another inode", {.dev = 2048, .ino = 78, .path = source_.path}, false, {},
       text::Sprintf("it is the journal of source folder %q (device 2048, inode 78), not of %q "
                     "(device 2049, inode 77)",
                     source_.path, source_.path)},
      {"another path", {.dev = 2048, .ino = source_.ino, .path = "/elsewhere"}, false, {},
       text::Sprintf("it is the journal of source folder \"/elsewhere\" (device 2048, inode 77), "
                     "not of %q (device 2049, inode 77)",
                     source_.path)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Clear();
    std::vector<JournalMessage> messages;
    if (c.open) {
      messages.push_back(
          {.message_id = "<id1@x>", .files = files, .accepted = true, .accepted_at = 5});
      messages[0].files[1].done = true;
    }
    const std::string written = JournalHeader(c.written) + JournalRecords(messages);
    std::ofstream(path_, std::ios::binary) << written;
    present_ = c.present;
    auto journal = Journal::Open(path_, source_, current_);
    EXPECT_EQ(journal ? "" : journal.error().text(), c.want);
    if (!c.want.empty()) {
      EXPECT_EQ(Content(), written);
      EXPECT_EQ(FolderNames(dir_.path()), std::vector<std::string>{"journal"});
      continue;
    }
    EXPECT_EQ(journal->moved(), moved);
    // The files still there are taken with the device they have now, so
    // that the pass finds them unchanged.
    for (auto& m : messages) {
      for (JournalFile& f : m.files) {
        auto there = c.present.find(f.name);
        if (!f.done && there != c.present.end()) f.identity = **there->second;
      }
    }
    EXPECT_EQ(Content(), header_ + JournalRecords(messages));
    const JournalIndex index(journal->messages());
    if (c.present.contains("a")) {
      EXPECT_EQ(index.Decide("a", now(0)).kind, JournalDecision::kDispose);
    }
    journal = Result<Journal>(Fail("closed"));
    EXPECT_EQ(Open().moved(), "");
  }
}

// A compaction never adopts what stands at its temporary name: a file
// planted there by another user, or a named pipe, which would hang it. The
// journal it leaves is the process's own, holding its own records.
TEST_F(JournalTest, CompactionCreatesItsOwnTemporaryFile) {
  const std::string temporary = path_ + ".tmp";
  const struct {
    const char* what;
    std::function<void()> plant;
  } cases[] = {
      {"nothing", [] {}},
      {"a file of another user",
       [&] {
         std::ofstream(temporary) << header_ << FrameRecord("planted");
         ASSERT_EQ(chmod(temporary.c_str(), 0666), 0);
         ASSERT_EQ(chown(temporary.c_str(), geteuid() + 1, getegid()), 0);
       }},
      {"a named pipe", [&] { ASSERT_EQ(mkfifo(temporary.c_str(), 0666), 0); }},
      {"a link to a file elsewhere",
       [&] { std::filesystem::create_symlink(dir_.Join("victim"), temporary); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Clear();
    std::ofstream(dir_.Join("victim")) << "victim";
    std::string expected;
    {
      Journal journal = Open();
      ASSERT_TRUE(journal.Send("<old@x>", Files({"a"})));
      ASSERT_TRUE(journal.Accepted("<old@x>", 1));
      ASSERT_TRUE(journal.Send("<new@x>", Files({"b"})));
      ASSERT_TRUE(journal.Accepted("<new@x>", 2));
      ASSERT_TRUE(journal.Done("<old@x>", Names{"a"}));
      c.plant();
      ASSERT_TRUE(journal.Compact());
      expected = header_ + JournalRecords(journal.messages());
    }
    EXPECT_EQ(Content(), expected);
    struct stat st {};
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(FolderNames(dir_.path()), (std::vector<std::string>{"journal", "victim"}));
    EXPECT_EQ(ReadFile(dir_.Join("victim")).value_or(""), "victim");
    EXPECT_EQ(Describe(Open().messages()), "<new@x> accepted@2: b\n");
  }
}

// The decision for one entry, by the state of its message and whether the
// file is still the one that was sent.
TEST_F(JournalTest, JournalIndex) {
  std::vector<JournalMessage> messages = {
      {.message_id = "<acc@x>", .files = Files({"a", "b"}), .accepted = true, .accepted_at = 5},
      {.message_id = "<unk@x>", .files = Files({"c", "d"})},
  };
  messages[0].files[1].done = true;
  const FileIdentity a = messages[0].files[0].identity, unk = messages[1].files[0].identity;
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
  const JournalIndex index(messages);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    JournalDecision d = index.Decide(c.name, c.current);
    EXPECT_EQ(d.kind, c.want);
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

  using Selected = std::vector<JournalFile>;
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

// A done step the journal cannot take changes neither the journal nor its
// file: it names a message that is not accepted, or a file it never sent.
TEST_F(JournalTest, RefusedDoneChangesNothing) {
  const struct {
    const char* id;
    Names names;
    const char* failure;
  } cases[] = {
      {"<open@x>", {"a"}, "a done record of message \"<open@x>\", which is not accepted"},
      {"<gone@x>", {"a"}, "a done record of message \"<gone@x>\", which is not open"},
      {"<ok@x>", {"a", "z"}, "a done record of file \"z\", which message \"<ok@x>\" did not carry"},
      {"<ok@x>", {}, "a done record without a file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failure);
    std::filesystem::remove(path_);
    Journal journal = Open();
    ASSERT_TRUE(journal.Send("<ok@x>", Files({"a", "b"})));
    ASSERT_TRUE(journal.Accepted("<ok@x>", 1));
    ASSERT_TRUE(journal.Send("<open@x>", Files({"a"})));
    const std::string before = Content();
    Status done = journal.Done(c.id, c.names);
    EXPECT_EQ(done ? "" : done.error().text(), c.failure);
    EXPECT_EQ(Describe(journal.messages()), "<ok@x> accepted@1: a b\n<open@x> unknown: a\n");
    EXPECT_EQ(Content(), before);
  }
}

// A record that cannot be written (here: the file may grow no more)
// changes nothing in memory either, so that the open messages stay what the
// file says, whichever the call: a send that would supersede a message in
// doubt, an acceptance, a done record that would drop its message.
TEST_F(JournalTest, UnwrittenRecordChangesNothing) {
  Journal journal = Open();
  ASSERT_TRUE(journal.Send("<ok@x>", Files({"a", "b"})));
  ASSERT_TRUE(journal.Accepted("<ok@x>", 1));
  ASSERT_TRUE(journal.Send("<doubt@x>", Files({"c"})));
  const std::string open = "<ok@x> accepted@1: a b\n<doubt@x> unknown: c\n";
  const std::string before = Content();
  const struct {
    const char* what;
    std::function<Status()> call;
  } cases[] = {
      {"send", [&] { return journal.Send("<new@x>", Files({"c"})); }},
      {"acceptance", [&] { return journal.Accepted("<doubt@x>", 2); }},
      {"done", [&] { return journal.Done("<ok@x>", Names{"a", "b"}); }},
  };
  struct rlimit unlimited {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &unlimited), 0);
  struct rlimit capped = unlimited;
  capped.rlim_cur = before.size();
  // Past the limit, write fails with EFBIG instead of ending the process.
  const auto signal_before = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &capped), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Status written = c.call();
    EXPECT_EQ(written ? "" : written.error().text(), "write " + path_ + ": " + ErrnoText(EFBIG));
    EXPECT_EQ(Describe(journal.messages()), open);
  }
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &unlimited), 0);
  signal(SIGXFSZ, signal_before);
  EXPECT_EQ(Content(), before);
  ASSERT_TRUE(journal.Compact());
  EXPECT_EQ(Content(), before);
}

// The hook sees each step once, in the order of a pass that leaves a
// message open, so that the journal is rewritten.
TEST_F(JournalTest, HookSeesEachStep) {
  std::string seen;
  Journal journal =
      Open([&](JournalStep step) { seen += std::string(JournalStepName(step)) + " "; });
  ASSERT_TRUE(journal.Send("<i@x>", Files({"a"})));
  ASSERT_TRUE(journal.Accepted("<i@x>", 1));
  ASSERT_TRUE(journal.Done("<i@x>", Names{"a"}));
  seen += "| ";
  ASSERT_TRUE(journal.Send("<j@x>", Files({"b"})));
  ASSERT_TRUE(journal.Compact());
  const char* steps[] = {"before-send",        "sent",
                         "before-accepted",    "accepted",
                         "before-done",        "done",
                         "before-compaction",  "compaction-written",
                         "compaction-synced",  "compaction-renamed"};
  EXPECT_EQ(seen,
            "before-send sent before-accepted accepted before-done done | before-send sent "
            "before-compaction compaction-written compaction-synced compaction-renamed ");
  for (const char* name : steps) {
    auto step = JournalStepNamed(name);
    ASSERT_TRUE(step) << name;
    EXPECT_EQ(JournalStepName(*step), name);
  }
  EXPECT_FALSE(JournalStepNamed("nowhere"));
}

}  // namespace
}  // namespace filecourier
