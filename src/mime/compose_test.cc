#include "mime/compose.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "log/log.h"
#include "mime/base64.h"
#include "tests/failing_writer.h"
#include "tests/temp_folder.h"
#include "text/format.h"
#include "text/quote.h"

namespace filecourier::mime {
namespace {

using fixture::FailingWriter;

constexpr char kDate[] = "Mon, 27 Jan 2020 12:23:08 +0100";
const MessageSources kSources{
    [] { return std::string(kDate); },
    []() -> Result<std::string> { return std::string("BOUNDARY"); },
    [](std::string_view from) -> Result<std::string> { return "<ID@" + std::string(from) + ">"; }};

const std::string kHeaders = std::string("Date: ") + kDate +
                             "\r\n"
                             "Message-ID: <ID@sender@example.org>\r\n"
                             "Subject: =?UTF-8?B?UmVwb3J0IMOk?=\r\n"
                             "From: sender@example.org\r\n";

// Every line of a composed message is ASCII: the header's texts from
// outside go in their encoded forms, the body in quoted-printable and the
// files in base64.
void ExpectASCII(const std::string& message, std::string_view label = "") {
  const auto beyond = std::ranges::find_if(message, [](unsigned char c) { return c >= 0x80; });
  EXPECT_EQ(beyond, message.end())
      << label << ": " << text::Quote(std::string_view(beyond, message.end()));
}

class ComposeTest : public testing::Test {
 protected:
  // Opens a file holding `content` under the name `name` (only its last
  // element is written into the message, so the name need not exist).
  void AddFile(const std::string& name, const std::string& content) {
    std::string path = dir_.Write(std::to_string(files_.size()), content);
    files_.emplace_back(UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)), name);
  }
  // Adds a file whose every read fails.
  void AddUnreadable(const std::string& name) {
    files_.emplace_back(UniqueFd(::open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)),
                        name);
  }
  Mail BaseMail() const {
    Mail mail;
    mail.From = "sender@example.org";
    mail.Subject = "Report \xc3\xa4";
    return mail;
  }

  fixture::TempFolder dir_;
  std::vector<File> files_;
};

TEST_F(ComposeTest, ShapesWithoutFiles) {
  Mail headers_only = BaseMail();
  headers_only.BodyIsHTML = true;
  Mail lists = BaseMail();
  lists.To = {"a@example.org", "b@example.org"};
  lists.Copy = {"c@example.org"};
  lists.BlindCopy = {"hidden@example.org", "secret@example.org"};
  Mail plain = BaseMail();
  plain.To = {"a@example.org"};
  plain.Body = "caf\xc3\xa9 = 1 \nend ";
  Mail html = plain;
  html.BodyIsHTML = true;
  html.Body = "<p>x</p>\n";
  const struct {
    const char* label;
    Mail mail;
    std::string expected;
  } cases[] = {
      {"headers only", headers_only, kHeaders + "To: \r\nMIME-Version: 1.0\r\n\r\n"},
      {"lists, no Bcc line", lists,
       kHeaders +
           "To: a@example.org, b@example.org\r\nCc: c@example.org\r\nMIME-Version: 1.0\r\n\r\n"},
      {"plain body", plain,
       kHeaders + "To: a@example.org\r\nMIME-Version: 1.0\r\n"
                  "Content-Type: text/plain; charset=\"utf-8\"\r\n"
                  "Content-Transfer-Encoding: quoted-printable\r\n\r\n"
                  "caf=C3=A9 =3D 1=20\r\nend=20\r\n"},
      {"html body", html,
       kHeaders + "To: a@example.org\r\nMIME-Version: 1.0\r\n"
                  "Content-Type: text/html; charset=\"utf-8\"\r\n"
                  "Content-Transfer-Encoding: quoted-printable\r\n\r\n"
                  "<p>x</p>\r\n\r\n"},
  };
  for (const auto& c : cases) {
    StringWriter sink;
    ASSERT_TRUE(ComposeMessage(sink, c.mail, {}, nullptr, kSources).has_value()) << c.label;
    EXPECT_EQ(sink.text(), c.expected) << c.label;
    ExpectASCII(sink.text(), c.label);
  }
}

TEST_F(ComposeTest, MultipartWithBodyAndAttachments) {
  Mail mail = BaseMail();
  mail.To = {"a@example.org"};
  mail.Body = "Hello\n";
  AddFile("/src/out/a.PDF", "abc");
  AddFile("/src/out/page.html", std::string(58, '\0'));
  AddFile("/src/out/empty", "");
  AddFile("/src/out/trailing.", "xy");
  AddFile("/src/out/.zzqx", "x");
  StringWriter sink;
  ASSERT_TRUE(ComposeMessage(sink, mail, files_, nullptr, kSources).has_value());
  const std::string part =
      "Content-Transfer-Encoding: base64\r\nContent-Disposition: attachment; filename=";
  EXPECT_EQ(sink.text(), kHeaders +
                             "To: a@example.org\r\nMIME-Version: 1.0\r\n"
                             "Content-Type: multipart/mixed; boundary=\"BOUNDARY\"\r\n"
                             "\r\n--BOUNDARY\r\n"
                             "Content-Type: text/plain; charset=\"utf-8\"\r\n"
                             "Content-Transfer-Encoding: quoted-printable\r\n\r\n"
                             "Hello\r\n"
                             "\r\n--BOUNDARY\r\n"
                             "Content-Type: application/pdf; charset=\"utf-8\"\r\n" +
                             part + "\"a.PDF\"\r\n\r\nYWJj\r\n" +
                             "\r\n--BOUNDARY\r\n"
                             "Content-Type: text/html; charset=utf-8\r\n" +
                             part + "\"page.html\"\r\n\r\n" + std::string(76, 'A') +
                             "\r\nAA==\r\n" +
                             "\r\n--BOUNDARY\r\n"
                             "Content-Type: application/octet-stream; charset=\"utf-8\"\r\n" +
                             part + "\"empty\"\r\n\r\n" +
                             "\r\n--BOUNDARY\r\n"
                             "Content-Type: application/octet-stream; charset=\"utf-8\"\r\n" +
                             part + "\"trailing.\"\r\n\r\neHk=\r\n" +
                             "\r\n--BOUNDARY\r\n"
                             "Content-Type: application/octet-stream; charset=\"utf-8\"\r\n" +
                             part + "\".zzqx\"\r\n\r\neA==\r\n" + "\r\n--BOUNDARY--\r\n");
  ExpectASCII(sink.text());
}

// A name of printable ASCII without '"', '\\' and "=?" goes as a quoted
// string; any other in the RFC 2231 form, on the line while that fits in
// 78: readers that unescape quoted-pairs or decode encoded words wrongly
// get such names back only from it.
TEST_F(ComposeTest, AttachmentsOnlyAndTheirNames) {
  const std::string a25(25, 'a');
  const struct {
    std::string name, parameter;
  } names[] = {
      {"report 2026-12.zzqx", R"( filename="report 2026-12.zzqx")"},
      {"a=b?c ?=.zzqx", R"( filename="a=b?c ?=.zzqx")"},
      {"say \"hi\".zzqx", " filename*=utf-8''say%20%22hi%22.zzqx"},
      {"back\\slash", " filename*=utf-8''back%5Cslash"},
      {"\xc3\xa4rger", " filename*=utf-8''%C3%A4rger"},
      {"\xf0\x9f\x93\x8e report.zzqx", " filename*=utf-8''%F0%9F%93%8E%20report.zzqx"},
      {"=?UTF-8?B?ZXZpbC5leGU=?=",
       "\r\n filename*0*=utf-8''%3D%3FUTF-8%3FB%3FZXZpbC5leGU%3D%3F%3D"},
      {"x=?y", " filename*=utf-8''x%3D%3Fy"},
      {"tab\there", " filename*=utf-8''tab%09here"},
      {"del\x7f", " filename*=utf-8''del%7F"},
      {"nb\xc2\xa0sp", " filename*=utf-8''nb%C2%A0sp"},
      {"soft\xc2\xadhyphen", " filename*=utf-8''soft%C2%ADhyphen"},
      {"latin\xe4", " filename*=iso-8859-1''latin%E4"},
      {"line\r\nBcc: x", " filename*=utf-8''line%0D%0ABcc%3A%20x"},
      {"\"q\"\t*'%;=", " filename*=utf-8''%22q%22%09%2A%27%25%3B%3D"},
      {"\t" + a25, " filename*=utf-8''%09" + a25},  // a line of 78
      {"\t" + a25 + "a", "\r\n filename*0*=utf-8''%09" + a25 + "a"},
  };
  std::string expected = kHeaders +
                         "To: \r\nMIME-Version: 1.0\r\n"
                         "Content-Type: multipart/mixed; boundary=\"BOUNDARY\"\r\n";
  for (const auto& n : names) {
    AddFile("dir/" + n.name + "//", "1");
    expected +=
        "\r\n--BOUNDARY\r\n"
        "Content-Type: application/octet-stream; charset=\"utf-8\"\r\n"
        "Content-Transfer-Encoding: base64\r\n"
        "Content-Disposition: attachment;" +
        n.parameter + "\r\n\r\nMQ==\r\n";
  }
  expected += "\r\n--BOUNDARY--\r\n";
  StringWriter sink;
  ASSERT_TRUE(ComposeMessage(sink, BaseMail(), files_, nullptr, kSources).has_value());
  EXPECT_EQ(sink.text(), expected);
  ExpectASCII(sink.text());
}

// What MessageSize counts is what is written, and every file's content goes
// whole: names quoted or in parameters, media types with a charset of their
// own or without, files written in one piece with their part's header lines
// or streamed.
TEST_F(ComposeTest, MessageSizeIsWhatIsWritten) {
  // 954 'n': quoted, a line of 998; one more: in parameters.
  const std::string names[] = {"scan.pdf",           "table.csv",        "no extension",
                               "say \"hi\".txt",     "\xc3\xa4rger.txt", std::string(954, 'n'),
                               std::string(955, 'n')};
  const size_t sizes[] = {0, 1, 57, 1024, 64 * 1024, 64 * 1024 + 1, 300 * 1000};
  std::vector<std::string> contents;
  for (const std::string& name : names) {
    for (size_t size : sizes) {
      std::string content(size, '\0');
      for (size_t i = 0; i < size; ++i) content[i] = static_cast<char>((i + contents.size()) * 7);
      AddFile("in/" + name, content);
      contents.push_back(std::move(content));
    }
  }
  Mail mail = BaseMail();
  mail.Body = "Scans.";
  StringWriter sink;
  ASSERT_TRUE(writeMessage(sink, mail, files_, nullptr).has_value());
  EXPECT_EQ(MessageSize(mail, files_), sink.text().size());
  for (size_t i = 0; i < contents.size(); ++i) {
    const std::string whole = EncodeBase64(contents[i]);
    std::string lines = "\r\n\r\n";
    for (size_t at = 0; at < whole.size(); at += 76) lines += whole.substr(at, 76) + "\r\n";
    EXPECT_TRUE(sink.text().contains(lines + "\r\n--")) << i;
  }
}

// A Subject with any byte beyond ASCII goes as encoded words in UTF-8, "B"
// or "Q", whichever makes the shorter field, each of whole characters on a
// line of its own; an ASCII one stays as it is, "=?" and all. (Long ones:
// tests/message_readback_test.cc.)
TEST_F(ComposeTest, SubjectsBeyondASCIIGoAsEncodedWords) {
  const std::string smile = "\xf0\x9f\x98\x80";
  std::string smiles;
  for (int i = 0; i < 10; ++i) smiles += smile;
  const struct {
    std::string subject, field;
  } cases[] = {
      {"Report 1 (2/3) =?x?= \"ok\"", "Subject: Report 1 (2/3) =?x?= \"ok\"\r\n"},
      {"Report \xc3\xa4", "Subject: =?UTF-8?B?UmVwb3J0IMOk?=\r\n"},
      {"Monthly report for K\xc3\xb6ln", "Subject: =?UTF-8?Q?Monthly_report_for_K=C3=B6ln?=\r\n"},
      {"Weekly scans for K\xc3\xb6ln and D\xc3\xbcsseldorf: invoices, orders and receipts",
       "Subject: =?UTF-8?Q?Weekly_scans_for_K=C3=B6ln_and_D=C3=BCsseldorf=3A_invoic?=\r\n"
       " =?UTF-8?Q?es=2C_orders_and_receipts?=\r\n"},
      // 41 bytes fill the first word; the next character would not fit whole.
      {"a" + smiles + smile,
       "Subject: =?UTF-8?B?" + EncodeBase64("a" + smiles) + "?=\r\n =?UTF-8?B?8J+YgA==?=\r\n"},
  };
  for (const auto& c : cases) {
    Mail mail = BaseMail();
    mail.Subject = c.subject;
    StringWriter sink;
    ASSERT_TRUE(ComposeMessage(sink, mail, {}, nullptr, kSources).has_value());
    const std::string& out = sink.text();
    const size_t start = out.find("Subject:"), end = out.find("From: ");
    EXPECT_EQ(out.substr(start, end - start), c.field) << c.subject;
    ExpectASCII(out, c.subject);
  }
}

TEST_F(ComposeTest, UnreadableAttachmentStopsTheComposition) {
  AddFile("first.zzqx", "abc");
  AddUnreadable("/src/second \"2\".zzqx");
  AddFile("third.zzqx", "def");
  StringWriter sink;
  auto st = ComposeMessage(sink, BaseMail(), files_, nullptr, kSources);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(
      st.error().text(),
      R"(SMTP error (during transmission of attachment "second \"2\".zzqx"): read /src/second "2".zzqx: Is a directory)");
  EXPECT_EQ(sink.text(),
            kHeaders +
                "To: \r\nMIME-Version: 1.0\r\n"
                "Content-Type: multipart/mixed; boundary=\"BOUNDARY\"\r\n"
                "\r\n--BOUNDARY\r\n"
                "Content-Type: application/octet-stream; charset=\"utf-8\"\r\n"
                "Content-Transfer-Encoding: base64\r\n"
                "Content-Disposition: attachment; filename=\"first.zzqx\"\r\n\r\nYWJj\r\n"
                "\r\n--BOUNDARY\r\n"
                "Content-Type: application/octet-stream; charset=\"utf-8\"\r\n"
                "Content-Transfer-Encoding: base64\r\n"
                "Content-Disposition: attachment; filename*=utf-8''second%20%222%22.zzqx\r\n\r\n");
}

TEST_F(ComposeTest, BrokenStream) {
  Mail with_body = BaseMail();
  with_body.Body = std::string(200, 'b');
  AddFile("big.zzqx", std::string(100000, 'z'));
  const char kClose[] =
      "[error] smtp.SendMail: Error closing quotedprintable writer: sink broken\n";
  const char kAttachment[] =
      "SMTP error (during transmission of attachment \"big.zzqx\"): sink broken";
  const struct {
    const char* label;
    bool body, files;
    const char* breaks_at;  // the stream breaks 10 bytes after this text
    const char* failure;    // empty: success
    const char* logged;     // the end of the log
  } cases[] = {
      {"body part", true, true, "bbb", kAttachment, kClose},
      {"attachment data", true, true, "enp6", kAttachment, ""},
      {"attachment headers", false, true, "Content-Transfer-Encoding: base64", kAttachment, ""},
      {"single body", true, false, "bbb", "", kClose},
      {"headers", false, true, "From", kAttachment, ""},
  };
  for (const auto& c : cases) {
    const Mail& mail = c.body ? with_body : BaseMail();
    std::span<File> files = c.files ? std::span<File>(files_) : std::span<File>();
    StringWriter full;
    ASSERT_EQ(::lseek(files_[0].fd(), 0, SEEK_SET), 0);
    ASSERT_TRUE(ComposeMessage(full, mail, files, nullptr, kSources).has_value());
    const size_t at = full.text().find(c.breaks_at);
    ASSERT_NE(at, std::string::npos) << c.label;
    const size_t limit = at + 10;

    StringWriter log_text;
    log::Logger logger(log_text, log::LevelDebug);
    FailingWriter sink(limit);
    ASSERT_EQ(::lseek(files_[0].fd(), 0, SEEK_SET), 0);
    auto st = ComposeMessage(
        sink, mail, files, [&logger](std::string_view line) { logger.Errorf("%s", line); },
        kSources);
    if (*c.failure == '\0') {
      EXPECT_TRUE(st.has_value()) << c.label << ": " << st.error().text();
    } else {
      ASSERT_FALSE(st.has_value()) << c.label;
      EXPECT_EQ(st.error().text(), c.failure) << c.label;
    }
    EXPECT_TRUE(log_text.text().ends_with(c.logged)) << c.label << ": " << log_text.text();
    if (*c.logged == '\0') {
      EXPECT_EQ(log_text.text(), "") << c.label;
    }
    EXPECT_EQ(sink.text(), full.text().substr(0, limit)) << c.label;
  }
}

// A Message-ID given with the options is used as it is: a message sent again
// keeps its identity. Without one, a failing random source stops the
// composition before its first byte.
TEST_F(ComposeTest, MessageIDGivenOrFresh) {
  const SendOptions again{.message_id = "<0123456789abcdef0123456789abcdef@example.org>"};
  StringWriter sink;
  ASSERT_TRUE(ComposeMessage(sink, BaseMail(), {}, nullptr, kSources, again).has_value());
  EXPECT_EQ(sink.text(), std::string("Date: ") + kDate + "\r\nMessage-ID: " + again.message_id +
                             "\r\nSubject: =?UTF-8?B?UmVwb3J0IMOk?=\r\nFrom: sender@example.org\r\n"
                             "To: \r\nMIME-Version: 1.0\r\n\r\n");
  MessageSources no_random = kSources;
  no_random.message_id = [](std::string_view) -> Result<std::string> {
    return Fail("random source failed");
  };
  StringWriter nothing;
  auto st = ComposeMessage(nothing, BaseMail(), {}, nullptr, no_random);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "random source failed");
  EXPECT_EQ(nothing.text(), "");
}

// Servers refuse header lines over 998 octets. To and Cc lines, their
// entries joined by ", ", stay whole when they fit; longer ones are folded
// at a separator's space into lines of at most 78.
TEST_F(ComposeTest, LongAddressListsAreFolded) {
  // Entries of 17 octets, the last one made as long as `line` asks.
  const auto list = [](size_t line, std::string_view field) {
    std::vector<std::string> entries;
    size_t used = field.size() + 2;
    while (used + 19 + 17 < line) {
      entries.push_back(text::Sprintf("user%03d@example.o", entries.size()));
      used += 19;
    }
    entries.push_back(std::string(line - used, 'z'));
    return entries;
  };
  for (const size_t length : {998u, 999u, 3000u}) {
    for (const std::string field : {"To", "Cc"}) {
      SCOPED_TRACE(field + " " + std::to_string(length));
      Mail mail = BaseMail();
      (field == "To" ? mail.To : mail.Copy) = list(length, field);
      StringWriter sink;
      ASSERT_TRUE(ComposeMessage(sink, mail, {}, nullptr, kSources).has_value());
      const std::string& out = sink.text();
      std::string joined = field + ": ";
      for (const std::string& entry : field == "To" ? mail.To : mail.Copy) joined += entry + ", ";
      joined.resize(joined.size() - 2);
      ASSERT_EQ(joined.size(), length);
      // The header's lines: a line that begins with a space continues the
      // one before (RFC 5322 section 2.2.3).
      std::vector<std::string> lines;
      size_t at = out.find("\r\n" + field + ": ") + 2;
      do {
        const size_t next = out.find("\r\n", at);
        lines.push_back(out.substr(at, next - at));
        at = next + 2;
      } while (out[at] == ' ');
      if (length <= 998) {
        EXPECT_EQ(lines, std::vector<std::string>{joined}) << "a line that fits stays whole";
        continue;
      }
      EXPECT_GT(lines.size(), 1u);
      // Each fold stands at a separator's space; unfolded (RFC 5322
      // section 2.2.3: the CR LF pairs taken out) the lines are the list.
      std::string unfolded;
      for (const std::string& line : lines) {
        EXPECT_LE(line.size(), 78u) << line;
        if (!unfolded.empty()) {
          EXPECT_EQ(unfolded.back(), ',');
        }
        unfolded += line;
      }
      EXPECT_EQ(unfolded, joined);
    }
  }
}

// A name whose quoted form would make the disposition line too long goes in
// RFC 2231 continuations: percent-encoded, never splitting an octet's
// escape, in lines of at most 78; UTF-8 declared as such, other bytes as
// Latin-1. (tests/message_readback_test.cc reads such names back.)
TEST_F(ComposeTest, LongNamesGoInParameterContinuations) {
  const struct {
    std::string name, charset;
  } cases[] = {
      {std::string(250, '\x0e'), "utf-8"},
      {std::string(250, '\xe4'), "iso-8859-1"},
      {std::string(120, 'a') + std::string(440, '"'), "utf-8"},
  };
  for (const auto& c : cases) {
    files_.clear();
    AddFile(c.name, "1");
    StringWriter sink;
    ASSERT_TRUE(ComposeMessage(sink, BaseMail(), files_, nullptr, kSources).has_value());
    std::string want = "Content-Disposition: attachment";
    std::string value = c.charset + "''";
    int index = 0;
    for (unsigned char ch : c.name) {
      std::string octet =
          std::isalnum(ch) ? std::string(1, static_cast<char>(ch)) : text::Sprintf("%%%02x", ch);
      std::transform(octet.begin() + 1, octet.end(), octet.begin() + 1, ::toupper);
      if (value.size() + octet.size() > 58) {
        want += text::Sprintf(";\r\n filename*%d*=%s", index++, value);
        value.clear();
      }
      value += octet;
    }
    want += text::Sprintf(";\r\n filename*%d*=%s\r\n\r\nMQ==\r\n", index, value);
    const std::string& out = sink.text();
    const size_t at = out.find("Content-Disposition: ");
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(out.substr(at, want.size()), want) << c.charset;
  }
  // Segments end between whole characters, so that each decodes on its own.
  const auto repeat = [](std::string_view piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
  };
  const std::string u = "%C3%BC", smile = "%F0%9F%98%80";
  const struct {
    std::string name;
    std::vector<std::string> segments;
  } multibyte[] = {
      {repeat("\xc3\xbc", 20), {"utf-8''" + repeat(u, 8), repeat(u, 9), repeat(u, 3)}},
      {repeat("\xf0\x9f\x98\x80", 10) + ".txt",
       {"utf-8''" + repeat(smile, 4), repeat(smile, 4), repeat(smile, 2) + ".txt"}},
  };
  for (const auto& c : multibyte) {
    files_.clear();
    AddFile(c.name, "1");
    StringWriter sink;
    ASSERT_TRUE(ComposeMessage(sink, BaseMail(), files_, nullptr, kSources).has_value());
    std::string want = "Content-Disposition: attachment";
    for (size_t i = 0; i < c.segments.size(); ++i) {
      want += text::Sprintf(";\r\n filename*%d*=%s", i, c.segments[i]);
    }
    want += "\r\n\r\nMQ==\r\n";
    const std::string& out = sink.text();
    EXPECT_EQ(out.substr(out.find("Content-Disposition: "), want.size()), want);
    ExpectASCII(out);
  }
}

TEST_F(ComposeTest, FailingRandomSourceWritesNoBoundary) {
  AddFile("a.zzqx", "abc");
  MessageSources no_random{kSources.date,
                           []() -> Result<std::string> { return Fail("random source failed"); },
                           kSources.message_id};
  StringWriter sink;
  auto st = ComposeMessage(sink, BaseMail(), files_, nullptr, no_random);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "random source failed");
  // The boundary is made before the first byte, like the Message-ID.
  EXPECT_EQ(sink.text(), "");
}

}  // namespace
}  // namespace filecourier::mime
