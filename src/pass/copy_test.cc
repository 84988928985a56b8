#include "pass/copy.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "tests/temp_folder.h"

namespace filecourier {
namespace {

// Copies between the folders "from" and "into" of a temporary folder; the
// copy itself does not care whether they share a mount.
class CopyTest : public testing::Test {
 public:
  void SetUp() override {
    ASSERT_EQ(mkdir(dir_.Join("from").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir_.Join("into").c_str(), 0755), 0);
    from_.reset(::open(dir_.Join("from").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    into_.reset(::open(dir_.Join("into").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  }

  void Put(const std::string& path, const std::string& content) {
    std::ofstream(dir_.Join(path), std::ios::binary) << content;
  }
  std::string Read(const std::string& path) {
    return fixture::ReadFile(dir_.Join(path)).value_or("<missing>");
  }
  // The names in "into", one a line.
  std::string Into() {
    std::string names;
    std::vector<std::string> sorted;
    for (const auto& e : std::filesystem::directory_iterator(dir_.Join("into"))) {
      sorted.push_back(e.path().filename().string());
    }
    std::sort(sorted.begin(), sorted.end());
    for (const std::string& name : sorted) names += name + "\n";
    return names;
  }
  // Copies "from/`name`" to "into/`to`" as sent now, calling `step`.
  Result<PlacedCopy> Copy(const std::string& name, const std::string& to,
                          const CopyHook& step = {}) {
    struct stat listed {
    }, opened{};
    (void)lstat(dir_.Join("from/" + name).c_str(), &listed);
    (void)stat(dir_.Join("from/" + name).c_str(), &opened);
    return CopyNoReplace(from_.get(), name, FileIdentity::Of(listed), FileIdentity::Of(opened),
                         into_.get(), to, step);
  }

  fixture::TempFolder dir_;
  UniqueFd from_, into_;
};

// A file larger than a block arrives byte for byte with its permission bits
// and times, through every step; a link arrives as the link.
TEST_F(CopyTest, CopiesWholeThroughEachStep) {
  std::string bytes;
  for (int i = 0; i < 300 * 1024 + 7; ++i) bytes.push_back(static_cast<char>(i * 131 % 251));
  Put("from/a.bin", bytes);
  ASSERT_EQ(chmod(dir_.Join("from/a.bin").c_str(), 0640), 0);
  const struct timespec times[2] = {{1700000000, 123456789}, {1700000100, 987654321}};
  ASSERT_EQ(utimensat(AT_FDCWD, dir_.Join("from/a.bin").c_str(), times, 0), 0);
  ASSERT_EQ(symlink("../elsewhere/t", dir_.Join("from/l").c_str()), 0);

  std::vector<std::string> steps;
  const CopyHook record = [&](CopyStep s) { steps.emplace_back(CopyStepName(s)); };
  auto copied = Copy("a.bin", "b.bin", record);
  ASSERT_TRUE(copied) << copied.error().text();
  EXPECT_TRUE(copied->made);
  EXPECT_EQ(steps, (std::vector<std::string>{"copy-created", "copy-written", "copy-synced",
                                             "copy-placed", "copy-kept"}));
  EXPECT_EQ(Read("into/b.bin"), bytes);
  struct stat st;
  ASSERT_EQ(stat(dir_.Join("into/b.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_mtim.tv_sec, times[1].tv_sec);
  EXPECT_EQ(st.st_mtim.tv_nsec, times[1].tv_nsec);
  EXPECT_EQ(st.st_ino, copied->ino);
  EXPECT_EQ(Read("from/a.bin"), bytes);

  steps.clear();
  auto link = Copy("l", "l", record);
  ASSERT_TRUE(link) << link.error().text();
  EXPECT_EQ(steps, (std::vector<std::string>{"copy-created", "copy-placed", "copy-kept"}));
  EXPECT_EQ(std::filesystem::read_symlink(dir_.Join("into/l")).string(), "../elsewhere/t");
  EXPECT_EQ(Into(), "b.bin\nl\n");
}

// A copy that cannot be made whole, or would replace a file, or is not of
// the file sent, leaves nothing in the destination but what stood there;
// the source stays as it was.
TEST_F(CopyTest, FailuresLeaveNothingBehind) {
  const struct {
    const char* what;
    std::function<void(CopyTest&)> before;
    std::function<void(CopyTest&, CopyStep)> step;
    std::string want;  // the failure
    std::string into;  // then
  } cases[] = {
      {"the name is taken", [](CopyTest& t) { t.Put("into/a.txt", "other"); }, {}, "File exists",
       "a.txt\n"},
      {"the name is taken by a link", [](CopyTest& t) {
         ASSERT_EQ(symlink("a.txt", t.dir_.Join("into/a.txt").c_str()), 0);
       },
       {}, "File exists", "a.txt\n"},
      {"written to while copied", {},
       [](CopyTest& t, CopyStep s) {
         if (s == CopyStep::kCreated) std::ofstream(t.dir_.Join("from/a.txt"), std::ios::app) << "+";
       },
       "it changed while it was copied", ""},
      {"the name taken while copied", {},
       [](CopyTest& t, CopyStep s) {
         if (s == CopyStep::kSynced) t.Put("into/a.txt", "theirs");
       },
       "File exists", "a.txt\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(dir_.Join("into/a.txt"));
    Put("from/a.txt", "alpha");
    if (c.before) c.before(*this);
    auto copied = Copy("a.txt", "a.txt", [&](CopyStep s) {
      if (c.step) c.step(*this, s);
    });
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error().text(), c.want);
    EXPECT_EQ(Into(), c.into);
    EXPECT_NE(Read("into/a.txt"), "alpha");
  }

  // Not the file sent: another file, or a link replaced.
  std::filesystem::remove(dir_.Join("into/a.txt"));
  Put("from/a.txt", "alpha");
  struct stat st;
  ASSERT_EQ(stat(dir_.Join("from/a.txt").c_str(), &st), 0);
  FileIdentity sent = FileIdentity::Of(st);
  sent.size += 1;
  auto other = CopyNoReplace(from_.get(), "a.txt", sent, sent, into_.get(), "a.txt");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text(), "it is not the file that was sent");
  ASSERT_EQ(symlink("a.txt", dir_.Join("from/l").c_str()), 0);
  auto link = CopyNoReplace(from_.get(), "l", sent, sent, into_.get(), "l");
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().text(), "its entry was replaced after it was listed");
  EXPECT_EQ(Into(), "");
}

// What a move cut short after placing its copy left is recognised: the same
// bytes and modification time, or the same link. Anything else is another
// file, and removing a copy removes only that copy.
TEST_F(CopyTest, AnIdenticalCopyCountsAsMadeAndOnlyItsCopyIsRemoved) {
  Put("from/a.txt", "alpha");
  auto first = Copy("a.txt", "a.txt");
  ASSERT_TRUE(first) << first.error().text();
  auto again = Copy("a.txt", "a.txt");
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_FALSE(again->made);
  EXPECT_EQ(again->ino, first->ino);
  ASSERT_EQ(symlink("t", dir_.Join("from/l").c_str()), 0);
  ASSERT_TRUE(Copy("l", "l"));
  auto link = Copy("l", "l");
  ASSERT_TRUE(link) << link.error().text();
  EXPECT_FALSE(link->made);

  // The same size and time, other bytes, in a file of its own (made while
  // the first stands, so that it cannot take its inode).
  Put("into/other", "alphA");
  std::filesystem::rename(dir_.Join("into/other"), dir_.Join("into/a.txt"));
  struct stat st;
  ASSERT_EQ(stat(dir_.Join("from/a.txt").c_str(), &st), 0);
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, dir_.Join("into/a.txt").c_str(), times, 0), 0);
  auto differs = Copy("a.txt", "a.txt");
  ASSERT_FALSE(differs);
  EXPECT_EQ(differs.error().text(), "File exists");

  // first's file is gone: the one standing there now is not removed.
  Status kept = RemoveCopy(into_.get(), "a.txt", *first);
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error().text(), "another file took its place");
  EXPECT_EQ(Read("into/a.txt"), "alphA");
  EXPECT_TRUE(RemoveCopy(into_.get(), "l", *link));
  EXPECT_EQ(Into(), "a.txt\n");
}

}  // namespace
}  // namespace filecourier
