#include <dirent.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/app.h"
#include "tests/app_fixture.h"

namespace filecourier {
namespace {

// Records what it was handed and returns a scripted result.
class fakeClient : public smtp::Client {
 public:
  explicit fakeClient(Status result) : result_(std::move(result)) {}

  Status SendMail(const smtp::Mail& sent, std::span<File> files) override {
    ++calls;
    mail = &sent;
    for (File& file : files) {
      received += file.name() + "=" + readAll(file) + "\n";
    }
    if (hook) hook();
    return result_;
  }
  void SetConfig(smtp::Config&) override {}
  void SetLogger(std::shared_ptr<log::Logger>) override {}

  int calls = 0;
  std::function<void()> hook;  // run at the end of each SendMail
  const smtp::Mail* mail = nullptr;
  std::string received;  // one "name=bytes" line per file, in order

 private:
  static std::string readAll(File& file) {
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

int openDescriptors() {
  int count = 0;
  DIR* dir = opendir("/proc/self/fd");
  while (readdir(dir) != nullptr) ++count;
  closedir(dir);
  return count;
}

class RunTest : public PassTest {
 protected:
  // Runs one pass with a client returning `result` and a filter `regex`,
  // `hook` running at the end of its SendMail; checks that every file was
  // closed before the disposal and after the pass.
  fakeClient& run(Status result = {}, const char* regex = R"(\.txt$)",
                  std::function<void()> hook = {}) {
    auto client = std::make_unique<fakeClient>(std::move(result));
    fakeClient& ref = *client;
    ref.hook = std::move(hook);
    app.smtp = std::move(client);
    app.config.Files.sourceRegex = std::make_shared<RE2>(regex);
    int before = openDescriptors();
    // The disposal reads the clock first; the source folder stays open (and
    // locked) until the pass ends.
    app.now = [before] {
      EXPECT_EQ(openDescriptors(), before + 1) << "a file was open during the disposal";
      return fixedTime();
    };
    app.run();
    EXPECT_EQ(openDescriptors(), before) << "a file was left open";
    return ref;
  }
};

TEST_F(RunTest, SendsInByteOrderThenDisposes) {
  for (const char* name : {"file2.txt", "a.txt", "\xc3\xa9.txt", "file10.txt", "B.txt", "notes.md"}) {
    put(std::string("src/") + name, name);
  }
  app.config.Files.DeleteSourceFiles = true;
  const fakeClient& client = run();

  EXPECT_EQ(client.calls, 1);
  EXPECT_EQ(client.mail, &app.config.Mail);
  EXPECT_EQ(client.received,
            "src/B.txt=B.txt\n"
            "src/a.txt=a.txt\n"
            "src/file10.txt=file10.txt\n"
            "src/file2.txt=file2.txt\n"
            "src/\xc3\xa9.txt=\xc3\xa9.txt\n");
  EXPECT_EQ(lines(),
            "[debug] main.app.run: Searching for source files in folder \"src\"\n"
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
  EXPECT_EQ(tree(), "src/\nsrc/notes.md=notes.md\n");
}

TEST_F(RunTest, SkipsFoldersLinksToThemAndPipesButFollowsLinks) {
  ASSERT_EQ(mkdir("src/sub.txt", 0755), 0);
  put("src/sub.txt/inner.txt", "inner");
  put("src/target.dat", "target");
  ASSERT_EQ(symlink("target.dat", "src/link.txt"), 0);
  ASSERT_EQ(symlink("sub.txt", "src/dirlink.txt"), 0);
  ASSERT_EQ(mkfifo("src/pipe.txt", 0644), 0);
  app.config.Files.Source = "./src/";
  const fakeClient& client = run();

  // A link to a folder is passed over like the folder: read, it would fail
  // every pass.
  EXPECT_EQ(client.received, "src/link.txt=target\n");
  EXPECT_EQ(lines(),
            "[debug] main.app.run: Searching for source files in folder \"./src/\"\n"
            "[debug] main.app.run: Source file \"link.txt\" matches filter\n");
}

TEST_F(RunTest, FailedOpenStopsThePass) {
  struct Case {
    const char* what;
    void (*make)();
    const char* reason;
  } cases[] = {
      {"dangling link", [] { ASSERT_EQ(symlink("gone", "src/b.txt"), 0); },
       "No such file or directory"},
      {"link to a pipe",
       [] {
         ASSERT_EQ(mkfifo("src/pipe", 0644), 0);
         ASSERT_EQ(symlink("pipe", "src/b.txt"), 0);
       },
       "not a regular file or folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    reset();
    put("src/a.txt", "a");
    c.make();
    put("src/c.txt", "c");
    std::string before = tree();
    app.config.SendWithoutFiles = true;
    app.config.Files.DeleteSourceFiles = true;
    const fakeClient& client = run();

    EXPECT_EQ(client.calls, 0);
    EXPECT_EQ(lines(),
              "[debug] main.app.run: Searching for source files in folder \"src\"\n"
              "[debug] main.app.run: Source file \"a.txt\" matches filter\n"
              "[debug] main.app.run: Source file \"b.txt\" matches filter\n"
              "[debug] main.app.run: Source file \"c.txt\" matches filter\n"
              "[error] Could not open source file \"b.txt\": " +
                  std::string(c.reason) + "\n");
    EXPECT_EQ(tree(), before);
  }
}

TEST_F(RunTest, UnreadableFolder) {
  put("file", "");
  struct Case {
    const char* source;
    const char* error;
  } cases[] = {
      {"missing", "open missing: No such file or directory"},
      {"file", "open file: Not a directory"},
  };
  for (const auto& c : cases) {
    app.config.Files.Source = c.source;
    const fakeClient& client = run();
    EXPECT_EQ(client.calls, 0);
    EXPECT_EQ(lines(), "[debug] main.app.run: Searching for source files in folder \"" +
                           std::string(c.source) + "\"\n[error] Could not read source directory: " +
                           c.error + "\n");
    clearLog();
  }
}

TEST_F(RunTest, FailedSendLeavesEveryFile) {
  put("src/a.txt", "a");
  put("src/b.txt", "b");
  app.config.Files.DeleteSourceFiles = true;
  const fakeClient& client = run(Fail("SMTP error (during data): 554 rejected"));

  EXPECT_EQ(client.received, "src/a.txt=a\nsrc/b.txt=b\n");
  EXPECT_EQ(lines(),
            "[debug] main.app.run: Searching for source files in folder \"src\"\n"
            "[debug] main.app.run: Source file \"a.txt\" matches filter\n"
            "[debug] main.app.run: Source file \"b.txt\" matches filter\n"
            "[error] Failed to send mail: SMTP error (during data): 554 rejected\n");
  EXPECT_EQ(tree(), "src/\nsrc/a.txt=a\nsrc/b.txt=b\n");
}

TEST_F(RunTest, NothingSelected) {
  put("src/notes.md", "n");
  for (bool send_without_files : {false, true}) {
    SCOPED_TRACE(send_without_files);
    app.config.SendWithoutFiles = send_without_files;
    app.config.Files.DeleteSourceFiles = true;
    const fakeClient& client = run();
    EXPECT_EQ(client.calls, send_without_files ? 1 : 0);
    EXPECT_EQ(client.received, "");
    EXPECT_EQ(lines(), "[debug] main.app.run: Searching for source files in folder \"src\"\n");
    EXPECT_EQ(tree(), "src/\nsrc/notes.md=n\n");
    clearLog();
  }
}

TEST_F(RunTest, FilterSearchesTheNameOnly) {
  ASSERT_EQ(mkdir("pdf", 0755), 0);
  put("pdf/report.pdf", "");
  put("pdf/pdf-notes.txt", "");
  put("pdf/notes.txt", "");
  put("pdf/caf\xe9.pdf", "");  // a Latin-1 name: not UTF-8
  app.config.Files.Source = "pdf";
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
    EXPECT_EQ(run({}, c.regex).received, c.want) << c.regex;
  }
}

}  // namespace
}  // namespace filecourier
