#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/app.h"
#include "mime/compose.h"
#include "tests/app_fixture.h"
#include "tests/fake_session.h"
#include "text/format.h"

namespace filecourier {
namespace {

// Records what it was handed and returns a scripted result.
class FakeClient : public smtp::Client {
 public:
  explicit FakeClient(Status result) : result_(std::move(result)) {}

  Result<std::unique_ptr<smtp::MailSession>> Open() override {
    return std::make_unique<fixture::FakeSession>(
        [this](const mime::Mail& sent, std::span<File> files, const mime::SendOptions&,
               const std::function<void()>& accepted) { return Send(sent, files, accepted); });
  }

  int calls = 0;
  std::function<void()> hook;  // run at the end of each mail
  const mime::Mail* mail = nullptr;
  // One "name=bytes" line per file, in order, each followed by "<why>" when
  // the file is not as it was when opened.
  std::string received;

 private:
  Status Send(const mime::Mail& sent, std::span<File> files,
              const std::function<void()>& accepted) {
    ++calls;
    mail = &sent;
    for (File& file : files) {
      received += file.name() + "=" + ReadAll(file) + "\n";
      if (Status s = mime::UnchangedWhileSent(file); !s) received += "<" + s.error().text() + ">\n";
    }
    if (result_ && accepted) accepted();
    if (hook) hook();
    return result_;
  }
  static std::string ReadAll(File& file) {
    std::string bytes;
    char buf[4096];
    for (;;) {
      auto n = file.Read(buf, sizeof buf);
      if (!n) return "<" + n.error().text() + ">";
      if (*n == 0) return bytes;
      bytes.append(buf, *n);
    }
  }
  Status result_;
};

int OpenDescriptors() {
  int count = 0;
  DIR* dir = opendir("/proc/self/fd");
  while (readdir(dir) != nullptr) ++count;
  closedir(dir);
  return count;
}

class RunTest : public PassFolderTest {
 protected:
  // Runs one pass with a client returning `result` and a filter `regex`,
  // `hook` running at the end of each mail; checks that every file was
  // closed before the disposal and after the pass.
  FakeClient& run(Status result = {}, const char* regex = R"(\.txt$)",
                  std::function<void()> hook = {}) {
    auto client = std::make_unique<FakeClient>(std::move(result));
    FakeClient& ref = *client;
    ref.hook = std::move(hook);
    app.smtp = std::move(client);
    app.sourceRegex = std::make_unique<const RE2>(regex);
    int before = OpenDescriptors();
    // The disposal reads the clock first; the source folder stays open (and
    // locked) until the pass ends.
    app.now = [before, at = clock] {
      EXPECT_EQ(OpenDescriptors(), before + 1) << "a file was open during the disposal";
      return at;
    };
    app.run();
    EXPECT_EQ(OpenDescriptors(), before) << "a file was left open";
    ref.received = Shown(ref.received);
    return ref;
  }

  std::time_t clock = FixedTime();  // what the pass's clock shows
};

TEST_F(RunTest, SendsInByteOrderThenDisposes) {
  for (const char* name :
       {"file2.txt", "a.txt", "\xc3\xa9.txt", "file10.txt", "B.txt", "notes.md"}) {
    Put(std::string("src/") + name, name);
  }
  app.config.Files.DeleteSourceFiles = true;
  const FakeClient& client = run();

  EXPECT_EQ(client.calls, 1);
  EXPECT_EQ(client.mail, &app.config.Mail);
  EXPECT_EQ(client.received,
            "$TMP/src/B.txt=B.txt\n"
            "$TMP/src/a.txt=a.txt\n"
            "$TMP/src/file10.txt=file10.txt\n"
            "$TMP/src/file2.txt=file2.txt\n"
            "$TMP/src/\xc3\xa9.txt=\xc3\xa9.txt\n");
  EXPECT_EQ(Lines(),
            "[debug] main.app.run: Searching for source files in folder \"$TMP/src\"\n"
            "[debug] main.app.run: Source file \"B.txt\" matches filter\n"
            "[debug] main.app.run: Source file \"a.txt\" matches filter\n"
            "[debug] main.app.run: Source file \"file10.txt\" matches filter\n"
            "[debug] main.app.run: Source file \"file2.txt\" matches filter\n"
            "[debug] main.app.run: Source file \"\xc3\xa9.txt\" matches filter\n"
            "[debug] main.app.run: Deleting source file \"B.txt\"\n"
            "[debug] main.app.run: Deleting source file \"a.txt\"\n"
            "[debug] main.app.run: Deleting source file \"file10.txt\"\n"
            "[debug] main.app.run: Deleting source file \"file2.txt\"\n"
            "[debug] main.app.run: Deleting source file \"\xc3\xa9.txt\"\n");
  EXPECT_EQ(Tree(), "src/\nsrc/notes.md=notes.md\n");
}

// A file changed less than min_age seconds before the pass began (a scan
// still being written) waits for a later pass: it is neither mailed nor
// disposed of, and send_without_files sends no empty mail for it. Once old
// enough, it goes.
TEST_F(RunTest, MinAgeLeavesFilesStillBeingWritten) {
  Put("src/a.txt", "a");
  Put("src/b.txt", "b");
  app.config.Files.MinAge = 60;
  app.config.Files.DeleteSourceFiles = true;
  app.config.SendWithoutFiles = true;
  const std::string before = Tree();
  clock = std::time(nullptr) + 30;
  EXPECT_EQ(run().calls, 0);
  std::string lines = Lines();
  RE2::GlobalReplace(&lines, R"(changed \d+ s)", "changed N s");
  EXPECT_EQ(lines,
            "[debug] main.app.run: Searching for source files in folder \"$TMP/src\"\n"
            "[debug] main.app.run: Source file \"a.txt\" matches filter\n"
            "[debug] main.app.run: Source file \"b.txt\" matches filter\n"
            "[debug] main.app.run: Source file \"a.txt\" last changed N s before the pass began, "
            "less than min_age (60 s); it waits for a later pass\n"
            "[debug] main.app.run: Source file \"b.txt\" last changed N s before the pass began, "
            "less than min_age (60 s); it waits for a later pass\n");
  EXPECT_EQ(Tree(), before);

  ClearLog();
  clock = std::time(nullptr) + 61;
  const FakeClient& client = run();
  EXPECT_EQ(client.calls, 1);
  EXPECT_EQ(client.received, "$TMP/src/a.txt=a\n$TMP/src/b.txt=b\n");
  EXPECT_EQ(Tree(), "src/\n");
}

// A young file leaves its place in the selection to those after it: each
// of them is sent as the file it was when opened.
TEST_F(RunTest, YoungFileLeavesItsPlaceToTheOthers) {
  Put("src/a.txt", "a");
  Put("src/b.txt", "bb");
  Put("src/c.txt", "ccc");
  // A modification time ahead of the clock keeps a.txt young.
  const struct timespec times[2] = {{0, UTIME_OMIT}, {std::time(nullptr) + 1000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, At("src/a.txt").c_str(), times, 0), 0);
  app.config.Files.MinAge = 60;
  app.config.Files.DeleteSourceFiles = true;
  clock = std::time(nullptr) + 61;
  const FakeClient& client = run();
  EXPECT_EQ(client.calls, 1);
  EXPECT_EQ(client.received, "$TMP/src/b.txt=bb\n$TMP/src/c.txt=ccc\n");
  EXPECT_EQ(Tree(), "src/\nsrc/a.txt=a\n");
}

TEST_F(RunTest, SkipsFoldersLinksToThemAndPipesButFollowsLinks) {
  ASSERT_EQ(mkdir(At("src/sub.txt").c_str(), 0755), 0);
  Put("src/sub.txt/inner.txt", "inner");
  Put("src/target.dat", "target");
  ASSERT_EQ(symlink("target.dat", At("src/link.txt").c_str()), 0);
  ASSERT_EQ(symlink("sub.txt", At("src/dirlink.txt").c_str()), 0);
  ASSERT_EQ(mkfifo(At("src/pipe.txt").c_str(), 0644), 0);
  app.config.Files.Source = At("./src/");
  const FakeClient& client = run();

  // A link to a folder is passed over like the folder: read, it would fail
  // every pass.
  EXPECT_EQ(client.received, "$TMP/src/link.txt=target\n");
  EXPECT_EQ(Lines(),
            "[debug] main.app.run: Searching for source files in folder \"$TMP/./src/\"\n"
            "[debug] main.app.run: Source file \"link.txt\" matches filter\n");
}

TEST_F(RunTest, FailedOpenStopsThePass) {
  struct Case {
    const char* what;
    void (*make)();
    const char* reason;
  } cases[] = {
      {"dangling link", [] { ASSERT_EQ(symlink("gone", At("src/b.txt").c_str()), 0); },
       "No such file or directory"},
      {"link to a pipe",
       [] {
         ASSERT_EQ(mkfifo(At("src/pipe").c_str(), 0644), 0);
         ASSERT_EQ(symlink("pipe", At("src/b.txt").c_str()), 0);
       },
       "not a regular file or folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ResetFolder();
    Put("src/a.txt", "a");
    c.make();
    Put("src/c.txt", "c");
    std::string before = Tree();
    app.config.SendWithoutFiles = true;
    app.config.Files.DeleteSourceFiles = true;
    const FakeClient& client = run();

    EXPECT_EQ(client.calls, 0);
    EXPECT_EQ(Lines(),
              "[debug] main.app.run: Searching for source files in folder \"$TMP/src\"\n"
              "[debug] main.app.run: Source file \"a.txt\" matches filter\n"
              "[debug] main.app.run: Source file \"b.txt\" matches filter\n"
              "[debug] main.app.run: Source file \"c.txt\" matches filter\n"
              "[error] Could not open source file \"b.txt\": " +
                  std::string(c.reason) + "\n");
    EXPECT_EQ(Tree(), before);
  }
}

TEST_F(RunTest, UnreadableFolder) {
  Put("file", "");
  struct Case {
    const char* source;
    const char* error;
  } cases[] = {
      {"missing", "open $TMP/missing: No such file or directory"},
      {"file", "open $TMP/file: Not a directory"},
  };
  for (const auto& c : cases) {
    app.config.Files.Source = At(c.source);
    const FakeClient& client = run();
    EXPECT_EQ(client.calls, 0);
    EXPECT_EQ(Lines(), "[debug] main.app.run: Searching for source files in folder \"$TMP/" +
                           std::string(c.source) +
                           "\"\n[error] Could not read source directory: " + c.error + "\n");
    ClearLog();
  }
}

TEST_F(RunTest, FailedSendLeavesEveryFile) {
  Put("src/a.txt", "a");
  Put("src/b.txt", "b");
  app.config.Files.DeleteSourceFiles = true;
  const FakeClient& client = run(Fail("SMTP error (during data): 554 rejected"));

  EXPECT_EQ(client.received, "$TMP/src/a.txt=a\n$TMP/src/b.txt=b\n");
  EXPECT_EQ(Lines(),
            "[debug] main.app.run: Searching for source files in folder \"$TMP/src\"\n"
            "[debug] main.app.run: Source file \"a.txt\" matches filter\n"
            "[debug] main.app.run: Source file \"b.txt\" matches filter\n"
            "[error] Failed to send mail: SMTP error (during data): 554 rejected\n");
  EXPECT_EQ(Tree(), "src/\nsrc/a.txt=a\nsrc/b.txt=b\n");
}

TEST_F(RunTest, NothingSelected) {
  Put("src/notes.md", "n");
  for (bool send_without_files : {false, true}) {
    SCOPED_TRACE(send_without_files);
    app.config.SendWithoutFiles = send_without_files;
    app.config.Files.DeleteSourceFiles = true;
    const FakeClient& client = run();
    EXPECT_EQ(client.calls, send_without_files ? 1 : 0);
    EXPECT_EQ(client.received, "");
    EXPECT_EQ(Lines(), "[debug] main.app.run: Searching for source files in folder \"$TMP/src\"\n");
    EXPECT_EQ(Tree(), "src/\nsrc/notes.md=n\n");
    ClearLog();
  }
}

TEST_F(RunTest, FilterSearchesTheNameOnly) {
  ASSERT_EQ(mkdir(At("pdf").c_str(), 0755), 0);
  Put("pdf/report.pdf", "");
  Put("pdf/pdf-notes.txt", "");
  Put("pdf/notes.txt", "");
  Put("pdf/caf\xe9.pdf", "");  // a Latin-1 name: not UTF-8
  app.config.Files.Source = At("pdf");
  struct Case {
    const char* regex;
    const char* want;
  } cases[] = {
      {"pdf", "pdf/caf\xe9.pdf=\npdf/pdf-notes.txt=\npdf/report.pdf=\n"},
      {R"(\.pdf$)", "pdf/caf\xe9.pdf=\npdf/report.pdf=\n"},
      {"^notes", "pdf/notes.txt=\n"},
      {"^[^.]+\\.pdf$", "pdf/caf\xe9.pdf=\npdf/report.pdf=\n"},
      {"^.{4}\\.pdf$", "pdf/caf\xe9.pdf=\n"},
      {"", "pdf/caf\xe9.pdf=\npdf/notes.txt=\npdf/pdf-notes.txt=\npdf/report.pdf=\n"},
  };
  for (const auto& c : cases) {
    // Each line of c.want names a file of "pdf" in the temporary folder.
    std::string want = c.want;
    for (size_t pos = 0; pos < want.size(); pos = want.find('\n', pos) + 1)
      want.insert(pos, "$TMP/");
    EXPECT_EQ(run({}, c.regex).received, want) << c.regex;
  }
}

// "links/inbox/.." lists "real" (inbox leads to real/inbox): every later step
// must act on that folder, and the destination is walked on disk the same way.
TEST_F(RunTest, DotDotAfterALinkActsOnTheListedFolder) {
  for (const char* dir : {"real", "real/inbox", "links"})
    ASSERT_EQ(mkdir(At(dir).c_str(), 0755), 0);
  ASSERT_EQ(symlink("../real/inbox", At("links/inbox").c_str()), 0);
  Put("real/scan.pdf", "mailed");
  Put("links/scan.pdf", "unrelated");
  app.config.Files.Source = At("links/inbox/..");
  app.config.Files.MoveSourceFiles = true;
  app.config.Files.Destination = At("links/inbox/../sent");
  const FakeClient& client = run({}, R"(\.pdf$)");

  // The attachment keeps its name; its bytes are those of the listed file.
  EXPECT_EQ(client.received, "$TMP/links/scan.pdf=mailed\n");
  EXPECT_EQ(Tree(),
            "links/\nlinks/inbox -> ../real/inbox\nlinks/scan.pdf=unrelated\nreal/\nreal/inbox/\n"
            "real/sent/\nreal/sent/scan.pdf=mailed\nsrc/\n");
}

// Whatever takes a sent file's name before its disposal stays, with a
// warning; the other files go on.
TEST_F(RunTest, ReplacedEntriesAreLeft) {
  struct Case {
    const char* what;
    bool link;  // b.txt is a link to t1, else a file
    void (*replace)();
    const char* warning;
    const char* tree;
  } cases[] = {
      {"a new file under the name", false,
       [] {
         Put("new", "rescan");
         ASSERT_EQ(rename(At("new").c_str(), At("src/b.txt").c_str()), 0);
       },
       "[warning] Leaving source file \"b.txt\": its entry was replaced after it was listed\n",
       "src/\nsrc/b.txt=rescan\nt1=one\nt2=two\n"},
      {"a link pointed elsewhere", true,
       [] {
         ASSERT_EQ(symlink("../t2", At("new").c_str()), 0);
         ASSERT_EQ(rename(At("new").c_str(), At("src/b.txt").c_str()), 0);
       },
       "[warning] Leaving source file \"b.txt\": its entry was replaced after it was listed\n",
       "src/\nsrc/b.txt -> ../t2\nt1=one\nt2=two\n"},
      {"the link's target replaced", true,
       [] {
         Put("new", "rescan");
         ASSERT_EQ(rename(At("new").c_str(), At("t1").c_str()), 0);
       },
       "[warning] Leaving source file \"b.txt\": it leads to another file than the one that was "
       "sent\n",
       "src/\nsrc/b.txt -> ../t1\nt1=rescan\nt2=two\n"},
      // Bytes added after the end of the data were never mailed.
      {"the file written to after the send", false,
       [] { std::ofstream(At("src/b.txt"), std::ios::app) << "+more"; },
       "[warning] Leaving source file \"b.txt\": it changed after it was sent\n",
       "src/\nsrc/b.txt=b+more\nt1=one\nt2=two\n"},
      {"the link's target written to after the send", true,
       [] { std::ofstream(At("t1"), std::ios::app) << "+more"; },
       "[warning] Leaving source file \"b.txt\": it changed after it was sent\n",
       "src/\nsrc/b.txt -> ../t1\nt1=one+more\nt2=two\n"},
  };
  for (bool del : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << c.what << (del ? " (delete)" : " (rename)"));
      ResetFolder();
      Put("src/a.txt", "a");
      Put("t1", "one");
      Put("t2", "two");
      if (c.link) {
        ASSERT_EQ(symlink("../t1", At("src/b.txt").c_str()), 0);
      } else {
        Put("src/b.txt", "b");
      }
      app.config.Files.DeleteSourceFiles = del;
      app.config.Files.RenameSourceFiles = !del;
      app.config.Files.Rename = "{orig_filename}.sent";
      run({}, R"(\.txt$)", c.replace);

      std::string disposed_a = del ? "Deleting source file \"a.txt\"\n"
                                   : "Renaming source file \"a.txt\" to \"a.sent\"\n";
      EXPECT_EQ(Lines(),
                "[debug] main.app.run: Searching for source files in folder \"$TMP/src\"\n"
                "[debug] main.app.run: Source file \"a.txt\" matches filter\n"
                "[debug] main.app.run: Source file \"b.txt\" matches filter\n"
                "[debug] main.app.run: " +
                    disposed_a + c.warning);
      std::string want = c.tree;
      if (!del) want.insert(want.find('\n') + 1, "src/a.sent=a\n");
      EXPECT_EQ(Tree(), want);
    }
  }
}

// A pass that finds the folder locked by another says so in one line and
// touches nothing; once the lock is gone, the next pass sends.
TEST_F(RunTest, SecondPassWhileTheFirstHoldsTheFolder) {
  Put("src/a.txt", "a");
  app.config.Files.DeleteSourceFiles = true;
  UniqueFd other(::open(At("src").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_EQ(flock(other.get(), LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(run().calls, 0);
  EXPECT_EQ(Lines(),
            "[debug] main.app.run: Searching for source files in folder \"$TMP/src\"\n"
            "[info] Another pass is working on source folder \"$TMP/src\"; this pass ends\n");
  EXPECT_EQ(Tree(), "src/\nsrc/a.txt=a\n");

  other.reset();
  ClearLog();
  EXPECT_EQ(run().received, "$TMP/src/a.txt=a\n");
  EXPECT_EQ(Tree(), "src/\n");
}

// Names that are hard to print or near the length limit go through listing,
// sending and moving unchanged, and each log line stays one line.
TEST_F(RunTest, OddNamesSurvive) {
  const std::vector<std::string> names = {
      "a\rb", "c\nd", "q\"uote", "back\\slash", "caf\xe9", "tab\there", std::string(255, 'n'),
  };
  std::string received, moved;
  for (const std::string& name : names) Put("src/" + name, "<" + name + ">");
  std::vector<std::string> sorted = names;
  std::sort(sorted.begin(), sorted.end());
  for (const std::string& name : sorted) {
    received += "$TMP/src/" + name + "=<" + name + ">\n";
    moved += "out/" + name + "=<" + name + ">\n";
  }
  app.config.Files.MoveSourceFiles = true;
  app.config.Files.Destination = At("out");
  EXPECT_EQ(run({}, "").received, received);
  EXPECT_EQ(Tree(), "out/\n" + moved + "src/\n");
  const std::string log = Lines();
  for (size_t at = 0; at < log.size(); at = log.find('\n', at) + 1) {
    EXPECT_EQ(log[at], '[') << "a line broke at " << at << ":\n" << log;
  }
}

// 20,000 matching files and room for a few hundred: each pass sends the
// first ones that fit and says how many are left; none fails to open.
TEST_F(RunTest, MoreFilesThanTheOpenFileLimit) {
  constexpr size_t kFiles = 20'000;
  std::vector<std::string> names;
  for (size_t i = 0; i < kFiles; ++i) names.push_back(text::Sprintf("f%05d.txt", i));
  for (const std::string& name : names) Put("src/" + name, "");
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  rlimit lowered = limit;
  lowered.rlim_cur = 256;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  app.config.Files.DeleteSourceFiles = true;
  size_t done = 0;
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    ClearLog();
    std::string received = run().received;
    const size_t sent = std::count(received.begin(), received.end(), '\n');
    ASSERT_GT(sent, 128u);
    ASSERT_LT(sent, 256u);
    std::string want;
    for (size_t i = done; i < done + sent; ++i) want += "$TMP/src/" + names[i] + "=\n";
    EXPECT_EQ(received, want);
    done += sent;
    EXPECT_NE(Lines().find(text::Sprintf(
                  "\n[info] Open-file limit reached: %d matching files are left for the next "
                  "pass\n",
                  kFiles - done)),
              std::string::npos);
    EXPECT_EQ(Lines().find("[error]"), std::string::npos);
    std::error_code ec;
    EXPECT_EQ(
        static_cast<size_t>(std::distance(std::filesystem::directory_iterator(At("src"), ec), {})),
        kFiles - done);
  }
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
}

// No rename reaches another file system: the pass says at its start that
// it will copy, and the file arrives there whole and leaves the source.
TEST_F(RunTest, DestinationOnAnotherFileSystem) {
  char shm[] = "/dev/shm/filecourier-XXXXXX";
  if (mkdtemp(shm) == nullptr) GTEST_SKIP() << "no /dev/shm";
  struct stat here, there;
  ASSERT_EQ(stat(At("src").c_str(), &here), 0);
  ASSERT_EQ(stat(shm, &there), 0);
  if (here.st_dev == there.st_dev) {
    rmdir(shm);
    GTEST_SKIP() << "/dev/shm is on the file system of the temporary folder";
  }
  const std::string bytes(1 << 20, 'a');
  Put("src/a.txt", bytes);
  const std::string destination = std::string(shm) + "/{year}";
  const std::string made = std::string(shm) + "/2024";
  app.config.Files.MoveSourceFiles = true;
  app.config.Files.Destination = destination;
  run();
  const std::string copied = fixture::ReadFile(made + "/a.txt").value_or("<missing>");
  std::filesystem::remove_all(shm);

  EXPECT_EQ(Lines(),
            "[debug] main.app.run: Searching for source files in folder \"$TMP/src\"\n"
            "[info] Destination folder \"" +
                made +
                "\" is on another file system or mount than source folder \"$TMP/src\": sent "
                "files are moved by copying them there and removing them\n"
                "[debug] main.app.run: Source file \"a.txt\" matches filter\n"
                "[debug] main.app.run: Moving source file \"a.txt\" to destination \"" +
                made + "\"\n");
  EXPECT_EQ(copied, bytes);
  EXPECT_EQ(Tree(), "src/\n");
}

}  // namespace
}  // namespace filecourier
