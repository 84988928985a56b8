// Passes that send several mails over one session: grouping by the size
// limit, disposal after each mail's acceptance, and the journal's message of
// unknown outcome going first and alone.
#include <dirent.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/app.h"
#include "mime/mail_groups.h"
#include "tests/app_fixture.h"
#include "tests/fake_session.h"

namespace filecourier {
namespace {

// One mail as the fake server got it, and the source folder at that moment.
struct Received {
  std::string subject;
  std::string files;  // the attachments' names, space-separated
  std::string message_id;
  std::string tree;
  size_t open = 0;  // descriptors of this process open on files of the source folder
};

// Returns how many descriptors of this process are open on entries of the
// folder `folder`.
size_t OpenIn(const std::string& folder) {
  size_t open = 0;
  DIR* fds = opendir("/proc/self/fd");
  if (fds == nullptr) return 0;
  while (const dirent* entry = readdir(fds)) {
    char target[4096];
    const std::string link = std::string("/proc/self/fd/") + entry->d_name;
    const ssize_t n = readlink(link.c_str(), target, sizeof target);
    if (n > 0 && std::string_view(target, n).starts_with(folder + "/")) ++open;
  }
  closedir(fds);
  return open;
}

// A client whose sessions accept every mail but those numbered in `refused`
// (counted from 1 over the client's life), name `size_limit` as the
// server's SIZE, and record each mail.
class ScriptedClient : public smtp::Client {
 public:
  Result<std::unique_ptr<smtp::MailSession>> Open() override {
    ++opens;
    return std::make_unique<fixture::FakeSession>(
        [this](const mime::Mail& mail, std::span<File> files, const mime::SendOptions& options,
               const std::function<void()>& accepted) {
          return Send(mail, files, options, accepted);
        },
        size_limit, [this] { ++closes; });
  }

  uint64_t size_limit = 0;
  std::set<size_t> refused;
  std::function<std::string()> tree;  // the source folder now
  std::string source;                 // the source folder's path
  std::function<void(size_t mail)> during;  // called in each mail, counted from 1
  std::vector<Received> mails;
  int opens = 0;
  int closes = 0;

 private:
  Status Send(const mime::Mail& mail, std::span<File> files, const mime::SendOptions& options,
              const std::function<void()>& accepted) {
    Received r{mail.Subject, "", options.message_id, tree(), OpenIn(source)};
    for (const File& file : files) {
      if (!r.files.empty()) r.files += ' ';
      r.files += file.name().substr(file.name().rfind('/') + 1);
    }
    mails.push_back(std::move(r));
    if (during) during(mails.size());
    if (refused.contains(mails.size())) {
      return Fail("SMTP error (during data): 552 message too large");
    }
    if (accepted) accepted();
    return {};
  }
};

// Files of 10000 bytes: a mail carries two of them within 30000 octets, not
// three (each is some 13700 octets in base64), and one within 16000.
constexpr uint64_t kTwoFiles = 30000;
constexpr uint64_t kOneFile = 16000;
const std::string kFile(10000, 'x');

class RunMailsTest : public PassFolderTest {
 protected:
  void SetUp() override {
    PassFolderTest::SetUp();
    app.config.Mail.From = "courier@example.org";
    app.config.Mail.To = {"ops@example.org"};
    app.config.Mail.Subject = "Scans";
    app.config.Files.DeleteSourceFiles = true;
    app.sourceRegex = std::make_unique<const RE2>(R"(\.pdf$)");
  }

  // Puts the files `names`, of 10000 bytes each, into the source folder.
  static void PutFiles(const std::vector<std::string>& names) {
    for (const std::string& name : names) Put("src/" + name, kFile);
  }

  static std::vector<std::string> Names(const std::string& list) {
    std::vector<std::string> names;
    for (size_t pos = 0; pos < list.size();) {
      size_t end = std::min(list.find(' ', pos), list.size());
      names.push_back(list.substr(pos, end - pos));
      pos = end + 1;
    }
    return names;
  }

  // Runs one pass with a client that refuses `refused`, names `size_limit`
  // and calls `during` in each mail.
  const ScriptedClient& run(std::set<size_t> refused = {}, uint64_t size_limit = 0,
                            std::function<void(size_t)> during = {}) {
    auto client = std::make_unique<ScriptedClient>();
    client->refused = std::move(refused);
    client->size_limit = size_limit;
    client->tree = [this] { return Tree(); };
    client->source = At("src");
    client->during = std::move(during);
    const ScriptedClient& ref = *client;
    app.smtp = std::move(client);
    ClearLog();
    done = app.run();
    return ref;
  }

  bool done = false;  // what the last pass returned

  // The subjects of `client`'s mails, and their files, one mail a line.
  static std::string Mails(const ScriptedClient& client) {
    std::string out;
    for (const Received& r : client.mails) out += r.subject + ": " + r.files + "\n";
    return out;
  }
};

// The limit is the key, or the server's SIZE where that is smaller; without
// the key one mail goes whatever the server names.
TEST_F(RunMailsTest, LimitOfTheKeyOrTheServer) {
  const struct {
    const char* what;
    uint64_t key;
    uint64_t server;
    std::string mails;
  } cases[] = {
      {"the key", kTwoFiles, 0,
       "Scans (1/3): a.pdf b.pdf\nScans (2/3): c.pdf d.pdf\nScans (3/3): e.pdf\n"},
      {"the key, the server's SIZE larger", kTwoFiles, 1 << 20,
       "Scans (1/3): a.pdf b.pdf\nScans (2/3): c.pdf d.pdf\nScans (3/3): e.pdf\n"},
      {"the server's SIZE smaller", kTwoFiles, kOneFile,
       "Scans (1/5): a.pdf\nScans (2/5): b.pdf\nScans (3/5): c.pdf\nScans (4/5): d.pdf\n"
       "Scans (5/5): e.pdf\n"},
      {"the key larger than all: one mail, Subject unchanged", 1 << 20, 0,
       "Scans: a.pdf b.pdf c.pdf d.pdf e.pdf\n"},
      {"no key: one mail", 0, kOneFile, "Scans: a.pdf b.pdf c.pdf d.pdf e.pdf\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ResetFolder();
    PutFiles({"a.pdf", "b.pdf", "c.pdf", "d.pdf", "e.pdf"});
    app.config.Files.MaxMailSize = c.key;
    const ScriptedClient& client = run({}, c.server);
    EXPECT_EQ(Mails(client), c.mails);
    EXPECT_EQ(client.opens, 1);
    EXPECT_EQ(client.closes, 1);
    EXPECT_EQ(Tree(), "src/\n");
    // Each mail's files are there as it goes, and gone when the next goes.
    for (size_t k = 0; k < client.mails.size(); ++k) {
      for (const std::string& name : Names(client.mails[k].files)) {
        EXPECT_TRUE(client.mails[k].tree.contains("src/" + name)) << k << " " << name;
        if (k + 1 < client.mails.size()) {
          EXPECT_FALSE(client.mails[k + 1].tree.contains("src/" + name)) << k << " " << name;
        }
      }
    }
  }
}

// A refusal of mail 2 of 3 ends the sending: mail 1's files are disposed of,
// those of mails 2 and 3 stay for the next pass.
TEST_F(RunMailsTest, RefusedMailLeavesItsFilesAndTheRest) {
  PutFiles({"a.pdf", "b.pdf", "c.pdf", "d.pdf", "e.pdf"});
  app.config.Files.MaxMailSize = kTwoFiles;
  const ScriptedClient& client = run({2});
  EXPECT_EQ(Mails(client), "Scans (1/3): a.pdf b.pdf\nScans (2/3): c.pdf d.pdf\n");
  EXPECT_EQ(client.closes, 1);
  EXPECT_EQ(Tree(),
            "src/\nsrc/c.pdf=" + kFile + "\nsrc/d.pdf=" + kFile + "\nsrc/e.pdf=" + kFile + "\n");
  const std::string lines = Lines();
  EXPECT_TRUE(lines.contains("[info] Mail 1 of 3 accepted: 2 files, ")) << lines;
  EXPECT_TRUE(
      lines.contains("[error] Failed to send mail: SMTP error (during data): 552 message "
                     "too large\n"))
      << lines;
  EXPECT_FALSE(lines.contains("Mail 2 of 3 accepted")) << lines;
  EXPECT_FALSE(lines.contains("Deleting source file \"c.pdf\"")) << lines;
}

// A file too big even for a mail of its own stays, with a warning giving both
// sizes; the others still go.
TEST_F(RunMailsTest, TooBigFileStays) {
  PutFiles({"a.pdf", "c.pdf"});
  Put("src/big.pdf", std::string(100000, 'y'));
  app.config.Files.MaxMailSize = kTwoFiles;
  const ScriptedClient& client = run();
  EXPECT_EQ(Mails(client), "Scans: a.pdf c.pdf\n");
  EXPECT_EQ(Tree(), "src/\nsrc/big.pdf=" + std::string(100000, 'y') + "\n");
  const std::string lines = Lines();
  const std::string warning =
      "[warning] Source file \"big.pdf\" is too big for any mail: 13";  // 100000 in base64
  EXPECT_TRUE(lines.contains(warning)) << lines;
  EXPECT_TRUE(
      lines.contains(" octets as a mail of its own, over the limit of 30000; it stays in "
                     "place\n"))
      << lines;
  EXPECT_TRUE(lines.contains("[info] Mail 1 of 1 accepted: 2 files, ")) << lines;
}

// A file that fits a mail of its own under the bare Subject always goes:
// where " (k/n)" would take its mail over the limit, the mail goes without
// it. The limit is such a mail's size, measured here.
TEST_F(RunMailsTest, TheNumberNeverLeavesAFileBehind) {
  PutFiles({"a.pdf", "b.pdf"});
  Put("src/c.pdf", "small");
  const mime::GroupFile a{"a.pdf", kFile.size()};
  auto alone = mime::GroupMail(app.config.Mail, {a}, 0);
  ASSERT_TRUE(alone) << alone.error().text();
  app.config.Files.MaxMailSize = alone->mails.at(0).size;
  const ScriptedClient& client = run();
  EXPECT_EQ(Mails(client), "Scans: a.pdf\nScans: b.pdf\nScans (3/3): c.pdf\n");
  EXPECT_EQ(Tree(), "src/\n");
  const std::string lines = Lines();
  EXPECT_FALSE(lines.contains("too big")) << lines;
  EXPECT_TRUE(lines.contains("[info] Mail 2 of 3 accepted: 1 files, " +
                             std::to_string(alone->mails[0].size) + " octets\n"))
      << lines;
}

// With the journal, a message whose outcome is unknown goes again first and
// alone, under its recorded Message-ID, when all its files are there
// unchanged; new files follow in mails of their own, key or not. When one
// of them changed, all are grouped like new files.
TEST_F(RunMailsTest, MessageInDoubtGoesFirstAndAlone) {
  const struct {
    const char* what;
    uint64_t key;
    bool change;
    std::string mails;
    bool same_id;
  } cases[] = {
      {"no key", 0, false, "Scans (1/2): a.pdf b.pdf\nScans (2/2): c.pdf\n", true},
      {"room for all in one mail", 1 << 20, false, "Scans (1/2): a.pdf b.pdf\nScans (2/2): c.pdf\n",
       true},
      {"b.pdf written to", 0, true, "Scans: a.pdf b.pdf c.pdf\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ResetFolder();
    app.config.Files.JournalPath = At("journal");
    app.config.Files.MaxMailSize = c.key;
    PutFiles({"a.pdf", "b.pdf"});
    const std::string first = run({1}).mails.at(0).message_id;
    ASSERT_FALSE(first.empty());
    PutFiles({"c.pdf"});
    if (c.change) Put("src/b.pdf", kFile + "more");
    const ScriptedClient& client = run();
    EXPECT_EQ(Mails(client), c.mails);
    EXPECT_EQ(client.mails.at(0).message_id == first, c.same_id);
    if (client.mails.size() > 1) {
      EXPECT_NE(client.mails[1].message_id, first);
    }
    // Every file went, and the journal holds its header line alone.
    const std::string tree = Tree();
    EXPECT_TRUE(tree.starts_with("journal=") && tree.ends_with("\n\nsrc/\n") &&
                std::count(tree.begin(), tree.end(), '\n') == 3)
        << tree;
  }
}

// Returns how many descriptors this process holds open.
size_t OpenDescriptors() {
  size_t used = 0;
  DIR* fds = opendir("/proc/self/fd");
  if (fds == nullptr) return 0;
  while (const dirent* entry = readdir(fds)) used += entry->d_name[0] != '.';
  closedir(fds);
  return used - 1;  // less the count's own
}

// With the key, only one mail's files are open at a time, and no mail
// carries more than the open-file limit leaves room for: a folder of more
// files than that goes in one pass. Without the key every file is open
// during the one mail, as ever.
TEST_F(RunMailsTest, OneMailsFilesOpenAtATime) {
  const std::vector<std::string> names = {"a.pdf", "b.pdf", "c.pdf", "d.pdf", "e.pdf",
                                          "f.pdf", "g.pdf", "h.pdf", "i.pdf", "j.pdf"};
  // Three files of room: the pass holds the folder open besides what this
  // process holds now, and keeps 32 descriptors for the rest of the send.
  const size_t used = OpenDescriptors();
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  const struct {
    const char* what;
    uint64_t key;
    std::string mails;
    std::vector<size_t> open;  // during each mail
  } cases[] = {
      {"the key", kTwoFiles,
       "Scans (1/5): a.pdf b.pdf\nScans (2/5): c.pdf d.pdf\nScans (3/5): e.pdf f.pdf\n"
       "Scans (4/5): g.pdf h.pdf\nScans (5/5): i.pdf j.pdf\n",
       {2, 2, 2, 2, 2}},
      {"the key and no more than three files open", 1 << 20,
       "Scans (1/4): a.pdf b.pdf c.pdf\nScans (2/4): d.pdf e.pdf f.pdf\n"
       "Scans (3/4): g.pdf h.pdf i.pdf\nScans (4/4): j.pdf\n",
       {3, 3, 3, 1}},
      {"no key: all open", 0,
       "Scans: a.pdf b.pdf c.pdf d.pdf e.pdf f.pdf g.pdf h.pdf i.pdf j.pdf\n", {10}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ResetFolder();
    PutFiles(names);
    app.config.Files.MaxMailSize = c.key;
    rlimit low = saved;
    if (c.key == 1 << 20) low.rlim_cur = used + 1 + 32 + 3;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    const ScriptedClient& client = run();
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_EQ(Mails(client), c.mails);
    std::vector<size_t> open;
    for (const Received& r : client.mails) open.push_back(r.open);
    EXPECT_EQ(open, c.open);
    EXPECT_EQ(Tree(), "src/\n");
    EXPECT_TRUE(done) << Lines();
    EXPECT_EQ(OpenIn(At("src")), 0u);
  }
}

// With the key, a file is measured as listed and opened with its mail: one
// that changed in between (here: while the mail before went) stays for the
// next pass, with a warning, and its mail goes without it.
TEST_F(RunMailsTest, FileChangedBetweenListingAndItsMail) {
  PutFiles({"a.pdf", "b.pdf", "c.pdf", "d.pdf", "e.pdf"});
  app.config.Files.MaxMailSize = kTwoFiles;
  const ScriptedClient& client = run({}, 0, [](size_t mail) {
    if (mail == 1) Put("src/d.pdf", kFile + "more");
  });
  EXPECT_EQ(Mails(client), "Scans (1/3): a.pdf b.pdf\nScans (2/3): c.pdf\nScans (3/3): e.pdf\n");
  EXPECT_EQ(Tree(), "src/\nsrc/d.pdf=" + kFile + "more\n");
  EXPECT_FALSE(done);
  const std::string lines = Lines();
  EXPECT_TRUE(
      lines.contains("[warning] Leaving source file \"d.pdf\": it changed after it was listed\n"))
      << lines;
  EXPECT_TRUE(lines.contains("[info] Mail 2 of 3 accepted: 1 files, ")) << lines;
  EXPECT_FALSE(lines.contains("Deleting source file \"d.pdf\"")) << lines;
}

}  // namespace
}  // namespace filecourier
