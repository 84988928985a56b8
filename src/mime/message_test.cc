#include "mime/compose.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <string>

#include "tests/temp_folder.h"

namespace filecourier::mime {
namespace {

// The real clock and random source: the Date line has the RFC 5322 form and
// every message gets a fresh Message-ID and a fresh boundary of 60 lowercase
// hexadecimal digits.
TEST(MessageTest, DateAndFreshIdentifiers) {
  fixture::TempFolder temp;
  const std::string path = temp.Write("a.pdf", "abc");
  Mail mail;
  mail.To = {"a@example.org"};
  // The boundary is caught at each of its three places, as they must agree.
  const RE2 shape(
      "Date: (?:Mon|Tue|Wed|Thu|Fri|Sat|Sun), \\d\\d (?:Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
      "\\d{4} \\d\\d:\\d\\d:\\d\\d [+-]\\d{4}\r\n"
      "Message-ID: <([0-9a-f]{32})@localhost>\r\n"
      "Subject: \r\nFrom: \r\nTo: a@example.org\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=\"([0-9a-f]{60})\"\r\n"
      "\r\n--([0-9a-f]{60})\r\n"
      "Content-Type: application/pdf; charset=\"utf-8\"\r\n"
      "Content-Transfer-Encoding: base64\r\n"
      "Content-Disposition: attachment; filename=\"a.pdf\"\r\n\r\n"
      "YWJj\r\n\r\n--([0-9a-f]{60})--\r\n");
  ASSERT_TRUE(shape.ok()) << shape.error();
  std::string ids[2], boundaries[2];
  for (int i = 0; i < 2; ++i) {
    File file[] = {File(UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)), path)};
    StringWriter sink;
    ASSERT_TRUE(writeMessage(sink, mail, file, nullptr).has_value());
    std::string opening, closing;
    ASSERT_TRUE(RE2::FullMatch(sink.text(), shape, &ids[i], &boundaries[i], &opening, &closing))
        << sink.text();
    EXPECT_EQ(opening, boundaries[i]);
    EXPECT_EQ(closing, boundaries[i]);
  }
  EXPECT_NE(ids[0], ids[1]);
  EXPECT_NE(boundaries[0], boundaries[1]);
}

TEST(MessageTest, MessageIDDomainComesFromTheSender) {
  const struct {
    std::string from, domain;
  } cases[] = {
      {"courier@example.org", "example.org"},
      {"\"a@b\"@mail.example.org", "mail.example.org"},
      {"courier", "localhost"},
      {"courier@", "localhost"},
      {"", "localhost"},
  };
  for (const auto& c : cases) {
    auto id = NewMessageID(c.from);
    ASSERT_TRUE(id) << id.error().text();
    EXPECT_TRUE(RE2::FullMatch(*id, "<[0-9a-f]{32}@" + RE2::QuoteMeta(c.domain) + ">"))
        << c.from << ": " << *id;
  }
}

}  // namespace
}  // namespace filecourier::mime
