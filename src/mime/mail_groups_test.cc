#include "mime/mail_groups.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/writer.h"
#include "mime/compose.h"
#include "text/format.h"

namespace filecourier::mime {
namespace {

Mail TestMail() {
  Mail m;
  m.From = "courier@example.org";
  m.To = {"ops@example.org"};
  m.Subject = "Scans";
  m.Body = "Today's scans.";
  return m;
}

// The paths of a case's files, "in/fNN.pdf": names of one length, so that
// files of one size have parts of one size.
std::vector<std::string> Paths(size_t n) {
  std::vector<std::string> paths;
  for (size_t i = 0; i < n; ++i) paths.push_back(text::Sprintf("in/f%02d.pdf", i));
  return paths;
}

// Composes the message with `subject` and, for each index in `which`, a
// file of sizes[index] bytes; returns the number of bytes written.
uint64_t ComposedSize(const std::string& subject, const std::vector<uint64_t>& sizes,
                      const std::vector<size_t>& which) {
  const std::vector<std::string> paths = Paths(sizes.size());
  std::vector<File> files;
  for (size_t i : which) {
    UniqueFd fd(memfd_create("part", MFD_CLOEXEC));
    const std::string content(sizes[i], 'x');
    EXPECT_EQ(write(fd.get(), content.data(), content.size()), static_cast<ssize_t>(sizes[i]));
    lseek(fd.get(), 0, SEEK_SET);
    files.emplace_back(std::move(fd), paths[i]);
  }
  Mail mail = TestMail();
  mail.Subject = subject;
  StringWriter sink;
  EXPECT_TRUE(writeMessage(sink, mail, files, nullptr));
  return sink.text().size();
}

struct Case {
  std::string name;
  std::vector<uint64_t> sizes;
  uint64_t limit;
  std::vector<std::vector<size_t>> mails;  // each mail's files
  std::vector<size_t> too_big;
  bool numbered;     // whether the Subjects carry " (k/n)"
  size_t alone = 0;  // the first files that make a mail of their own
  // The mails (counted from 0) that go under the bare Subject all the same:
  // " (k/n)" would take them over the limit.
  std::vector<size_t> unnumbered = {};
};

// Each mail's composed size is its computed size and within the limit, and
// every file is in exactly one mail or in too_big.
void CheckSizes(const Case& c, const MailGroups& groups) {
  for (const MailGroup& mail : groups.mails) {
    SCOPED_TRACE(mail.subject);
    EXPECT_EQ(ComposedSize(mail.subject, c.sizes, mail.files), mail.size);
    if (c.limit > 0) {
      EXPECT_LE(mail.size, c.limit);
    }
  }
  // Too big as a mail of its own under the bare Subject, whatever the
  // other mails' Subjects.
  for (const TooBigFile& file : groups.too_big) {
    EXPECT_GT(file.size, c.limit);
    EXPECT_EQ(file.size, ComposedSize("Scans", c.sizes, {file.file}));
  }
}

void GroupAll(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> paths = Paths(c.sizes.size());
    std::vector<GroupFile> files;
    for (size_t i = 0; i < c.sizes.size(); ++i) files.push_back({paths[i], c.sizes[i]});
    auto groups = GroupMail(TestMail(), files, c.limit, {}, c.alone);
    ASSERT_TRUE(groups) << groups.error().text();
    std::vector<std::vector<size_t>> mails;
    std::vector<std::string> subjects, want_subjects;
    for (const MailGroup& mail : groups->mails) {
      const size_t k = mails.size();
      mails.push_back(mail.files);
      subjects.push_back(mail.subject);
      want_subjects.push_back(c.numbered && std::ranges::find(c.unnumbered, k) == c.unnumbered.end()
                                  ? text::Sprintf("Scans (%d/%d)", k + 1, c.mails.size())
                                  : "Scans");
    }
    EXPECT_EQ(mails, c.mails);
    EXPECT_EQ(subjects, want_subjects);
    std::vector<size_t> too_big;
    for (const TooBigFile& file : groups->too_big) too_big.push_back(file.file);
    EXPECT_EQ(too_big, c.too_big);
    CheckSizes(c, *groups);
  }
}

// Limits are real composed sizes, so that each case sits exactly on the
// boundary it tests.
TEST(GroupMailTest, Limits) {
  const std::vector<uint64_t> three(3, 1000);
  const uint64_t two_numbered = ComposedSize("Scans (1/2)", three, {0, 1});
  const uint64_t two_plain = ComposedSize("Scans", three, {0, 1});
  GroupAll({
      {"two files exactly at the limit, the third in mail 2",
       three,
       two_numbered,
       {{0, 1}, {2}},
       {},
       true},
      {"one octet less: one file a mail", three, two_numbered - 1, {{0}, {1}, {2}}, {}, true},
      {"the limit larger than the total: one mail, Subject unchanged",
       three,
       1 << 20,
       {{0, 1, 2}},
       {},
       false},
      {"no limit: one mail", three, 0, {{0, 1, 2}}, {}, false},
      // Two files fit exactly under the bare Subject, but " (1/2)" makes
      // that mail 6 octets too big.
      {"the suffix is counted", three, two_plain, {{0}, {1}, {2}}, {}, true},
      {"exactly at the limit as the only mail", {1000, 1000}, two_plain, {{0, 1}}, {}, false},
      {"one file over the limit: left out, the others go",
       {1000, 100000, 1000},
       two_plain,
       {{0, 2}},
       {1},
       false},
      {"every file over the limit: no mail", {1000, 2000}, 500, {}, {0, 1}, false},
  });
}

// The files of a message sent before go first and alone; the others follow
// in mails of their own, grouped as usual.
TEST(GroupMailTest, FirstFilesAlone) {
  const std::vector<uint64_t> three(3, 1000);
  const uint64_t two_numbered = ComposedSize("Scans (1/2)", three, {0, 1});
  GroupAll({
      {"no limit: them, then the rest", three, 0, {{0, 1}, {2}}, {}, true, 2},
      {"no limit, all of them: one mail", three, 0, {{0, 1, 2}}, {}, false, 3},
      {"room for more: still alone", three, 1 << 20, {{0}, {1, 2}}, {}, true, 1},
      {"too many for one mail: split like any", three, two_numbered, {{0, 1}, {2}}, {}, true, 3},
      {"one of them too big: the others go alone",
       {1000, 100000, 1000},
       1 << 16,
       {{0}, {2}},
       {1},
       true,
       2},
  });
}

// With 10 or more mails, n has two digits, and so has mail 10's number.
TEST(GroupMailTest, TwoDigitCount) {
  const std::vector<uint64_t> twelve(12, 1000);
  std::vector<std::vector<size_t>> alone;
  for (size_t i = 0; i < 12; ++i) alone.push_back({i});
  GroupAll({
      {"mail 10 of 12 exactly at the limit",
       twelve,
       ComposedSize("Scans (10/12)", twelve, {0}),
       alone,
       {},
       true},
      // " (10/12)" to " (12/12)" would take mails 10 to 12 one octet over:
      // they go under the bare Subject.
      {"mail 1 of 12 exactly at the limit",
       twelve,
       ComposedSize("Scans (1/12)", twelve, {0}),
       alone,
       {},
       true,
       0,
       {9, 10, 11}},
  });
}

// A file that fits a mail of its own under the bare Subject always goes,
// however many mails there are: where " (k/n)" would take its mail over the
// limit, that mail goes without it.
TEST(GroupMailTest, TheNumberNeverLeavesAFileBehind) {
  const std::vector<uint64_t> two(2, 1000);
  const std::vector<uint64_t> two_and_small = {1000, 1000, 10};
  const uint64_t alone = ComposedSize("Scans", two, {0});
  GroupAll({
      {"two files, each exactly at the limit alone", two, alone, {{0}, {1}}, {}, true, 0, {0, 1}},
      {"and a small one, which fits numbered",
       two_and_small,
       alone,
       {{0}, {1}, {2}},
       {},
       true,
       0,
       {0, 1}},
      {"the number fits", two, ComposedSize("Scans (1/2)", two, {0}), {{0}, {1}}, {}, true},
      {"one octet less: both too big", two, alone - 1, {}, {0, 1}, false},
      // The file of a message sent before goes alone, under the bare
      // Subject if need be.
      {"the first alone", {1000, 10}, alone, {{0}, {1}}, {}, true, 1, {0}},
  });
}

// No files: one mail without attachments (the caller decides whether it
// goes), measured as sent.
TEST(GroupMailTest, NoFiles) {
  auto groups = GroupMail(TestMail(), {}, 100);
  ASSERT_TRUE(groups) << groups.error().text();
  ASSERT_EQ(groups->mails.size(), 1u);
  EXPECT_TRUE(groups->mails[0].files.empty());
  EXPECT_EQ(groups->mails[0].subject, "Scans");
  EXPECT_EQ(groups->mails[0].size, ComposedSize("Scans", {}, {}));
  EXPECT_TRUE(groups->too_big.empty());
}

// A Message-ID given is measured as it is: a longer one makes a larger mail.
TEST(GroupMailTest, GivenMessageID) {
  const GroupFile file{"in/a.pdf", 10};
  SendOptions options{.message_id = "<" + std::string(100, 'a') + "@example.org>"};
  auto fresh = GroupMail(TestMail(), {file}, 0);
  auto given = GroupMail(TestMail(), {file}, 0, options);
  ASSERT_TRUE(fresh && given);
  auto fresh_id = NewMessageID(TestMail().From);
  ASSERT_TRUE(fresh_id);
  EXPECT_EQ(given->mails[0].size - fresh->mails[0].size,
            options.message_id.size() - fresh_id->size());
}

// A Subject and names beyond ASCII go in their encoded forms, whose length
// is not the text's: every mail is still measured as it is composed, its
// number included, with n of two digits.
TEST(GroupMailTest, EncodedSubjectAndNamesMeasuredAsSent) {
  Mail mail = TestMail();
  mail.Subject = "Scans f\xc3\xbcr K\xc3\xb6ln \xf0\x9f\x93\x8e";
  std::vector<std::string> paths;
  std::vector<GroupFile> files;
  for (size_t i = 0; i < 12; ++i) {
    paths.push_back(
        text::Sprintf("in/%s %d.pdf", std::string(i * 9, 'a') + "\xc3\xbc\xf0\x9f\x93\x8e", i));
  }
  for (size_t i = 0; i < paths.size(); ++i) files.push_back({paths[i], 1000 + i});
  const auto composed = [&](const MailGroup& group) {
    std::vector<File> open;
    for (size_t i : group.files) {
      UniqueFd fd(memfd_create("part", MFD_CLOEXEC));
      EXPECT_EQ(ftruncate(fd.get(), static_cast<off_t>(files[i].size)), 0);
      open.emplace_back(std::move(fd), paths[i]);
    }
    Mail numbered = mail;
    numbered.Subject = group.subject;
    StringWriter sink;
    EXPECT_TRUE(writeMessage(sink, numbered, open, nullptr));
    return sink.text().size();
  };
  // A limit that every mail of one file fits, and none of two.
  auto alone = GroupMail(mail, files, 0, {}, 1);
  ASSERT_TRUE(alone);
  const uint64_t limit = alone->mails[0].size + 300;
  auto groups = GroupMail(mail, files, limit);
  ASSERT_TRUE(groups) << groups.error().text();
  ASSERT_EQ(groups->mails.size(), files.size());
  size_t sent = 0;
  for (const MailGroup& group : groups->mails) {
    SCOPED_TRACE(group.subject);
    EXPECT_TRUE(group.subject.starts_with(mail.Subject + " (")) << group.subject;
    EXPECT_EQ(composed(group), group.size);
    EXPECT_LE(group.size, limit);
    sent += group.files.size();
  }
  EXPECT_EQ(sent, files.size());
  EXPECT_TRUE(groups->too_big.empty());
}

}  // namespace
}  // namespace filecourier::mime
