// Hands a composed message to an independent MIME parser (Python's email
// package) and compares what it reads back with what went in.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <random>
#include <regex>
#include <string>
#include <vector>

#include "smtp/compose.h"
#include "tests/mime_readback.h"
#include "tests/temp_folder.h"
#include "text/format.h"

namespace filecourier::smtp {
namespace {

std::string Hex(std::string_view s) { return text::Sprintf("%x", s); }

// Returns what the reader reports of the message at `path`, texts in hex:
// "header NAME HEX" for each of `headers` ("header NAME" when absent),
// "body HEX", "attachment N HEXNAME TYPE" (the content goes into
// `contents`, in order), "defects N".
std::string ReadBack(const std::string& path, const std::vector<std::string>& headers = {},
                     std::vector<std::string>* contents = nullptr) {
  using Kind = fixture::MimeLine::Kind;
  auto lines = fixture::ReadBackMime(fixture::ReadFile(path).value_or(""), headers);
  if (!lines) return "(the reader failed) " + lines.error().text();
  std::string report;
  size_t attachments = 0;
  for (const fixture::MimeLine& line : *lines) {
    switch (line.kind) {
      case Kind::kHeader: report += "header " + line.name + " " + Hex(line.value); break;
      case Kind::kNoHeader: report += "header " + line.name; break;
      case Kind::kBody: report += "body " + Hex(line.value); break;
      case Kind::kAttachment:
        report += text::Sprintf("attachment %d %s %s", attachments++, Hex(line.name), line.type);
        if (contents != nullptr) contents->push_back(line.value);
        break;
      case Kind::kOther: report += line.value; break;
    }
    report += "\n";
  }
  return report;
}

TEST(MessageReadbackTest, PythonEmailReadsEveryAttachment) {
  fixture::TempFolder temp;
  const std::string& dir = temp.path();
  std::mt19937_64 random(20200127);
  auto random_bytes = [&random](size_t n) {
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(random());
    return s;
  };
  // Names that the quoted form leaves literal: printable UTF-8, quote,
  // backslash; and names of 255 bytes too long for a quoted header line,
  // which go in parameter continuations instead: one of Latin-1 letters (read
  // back as the Latin-1 text it declares), one of UTF-8 with control
  // characters, quotes and backslashes.
  std::string latin1, escaped;
  for (int i = 0; i < 255; ++i) latin1 += static_cast<char>(0xe0 + i % 31);
  for (int i = 0; escaped.size() < 250; ++i) escaped += static_cast<char>(0x0e + i % 18);
  escaped += "\"\\\xc3\xa4";
  const struct {
    std::string name, content;
  } inputs[] = {
      {"random.bin", random_bytes(3 * 1024 * 1024 + 5)},
      {"Gr\xc3\xbc\xc3\x9f"
       "e \xe2\x82\xac.pdf",
       random_bytes(57)},
      {"say \"hi\" \\ ok.csv", "a,b\r\n1,2\n"},
      {"empty", ""},
      {"\xe5\xa0\xb1\xe5\x91\x8a.xml", "<"},
      {"page.html", "<p>\xc3\xa4</p>"},
      {"archive.tar.gz", random_bytes(100000)},
      {latin1, "latin"},
      {escaped + ".txt", "escaped"},
  };
  std::vector<File> files;
  for (size_t i = 0; i < std::size(inputs); ++i) {
    std::string path = temp.Write("in" + std::to_string(i), inputs[i].content);
    files.emplace_back(UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)),
                       "/src/" + inputs[i].name);
  }
  Mail mail;
  mail.From = "sender@example.org";
  mail.To = {"a@example.org", "b@example.org"};
  for (int i = 0; i < 100; ++i) mail.Copy.push_back(text::Sprintf("copy%d@example.org", i));
  mail.Subject = "Files";
  mail.Body =
      "Gr\xc3\xbc\xc3\x9f"
      "e\nline two = x \n" +
      std::string(100, '-') + "\n";

  const std::string message_path = dir + "/message.eml";
  {
    UniqueFd out(::open(message_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_TRUE(out.valid());
    FdWriter writer(out.get());
    ASSERT_TRUE(writeMessage(writer, mail, files, nullptr).has_value());
  }
  std::vector<std::string> contents;
  const std::string report = ReadBack(message_path, {}, &contents);

  // The parser reads line ends as LF, so the body comes back as it went in.
  std::string expected = "body " + Hex(mail.Body) + "\n";
  for (size_t i = 0; i < std::size(inputs); ++i) {
    EXPECT_EQ(i < contents.size() ? contents[i] : "", inputs[i].content) << inputs[i].name;
    expected += "attachment " + std::to_string(i) + " " + Hex(inputs[i].name) + "\n";
  }
  expected += "defects 0\n";
  // Servers refuse lines over 998 octets (RFC 5322 section 2.1.1).
  const std::string message = fixture::ReadFile(message_path).value_or("");
  size_t longest = 0;
  for (size_t start = 0, end; (end = message.find("\r\n", start)) != std::string::npos;
       start = end + 2) {
    longest = std::max(longest, end - start);
  }
  EXPECT_LE(longest, 998u);
  // Content types are the table's business; compare all but them.
  EXPECT_EQ(std::regex_replace(report, std::regex(" [a-z]+/[-+.a-z0-9]+\n"), "\n"), expected);
}

// Every Subject comes back exactly as configured once a reader (Python's
// email, policy default) has unfolded and decoded it. One that fits in a
// line of 998 octets is written as it is; a longer one is folded at white
// space into lines of at most 78 where its words allow; one with a word too
// long for any line goes as encoded words, each of whole UTF-8 characters.
TEST(MessageReadbackTest, SubjectsComeBackExactly) {
  fixture::TempFolder temp;
  const auto repeat = [](std::string_view piece, size_t bytes) {
    std::string out;
    while (out.size() < bytes) out += piece;
    out.resize(bytes);
    return out;
  };
  const std::string euro = "\xe2\x82\xac", smile = "\xf0\x9f\x98\x80";
  const struct {
    std::string name, subject;
    bool whole;      // written as it is, on one line
    size_t longest;  // the longest line allowed
  } cases[] = {
      {"fits exactly", repeat("ab cd ", 989), true, 998},
      {"short, non-ASCII", "Bericht f\xc3\xbcr K\xc3\xb6ln " + euro + smile, true, 998},
      {"one octet too long, with spaces", repeat("ab cd ", 990), false, 78},
      {"words and runs of spaces and tabs", repeat("word  \tx   ", 2000), false, 78},
      {"non-ASCII words",
       repeat("Gr\xc3\xbc\xc3\x9f"
              "e aus K\xc3\xb6ln ",
              3000),
       false, 78},
      {"no space at all", std::string(1200, 'z'), false, 78},
      {"four-byte characters, no space", repeat(smile + euro, 1505), false, 78},
      // A continuation line holds the run and the space before it.
      {"words, then a run that just fits a line", "a few words " + std::string(997, 'q') + " end",
       false, 998},
      {"words, then a run too long for a line", "a few words " + std::string(998, 'q') + " end",
       false, 78},
      {"spaces inside encoded words", std::string(1000, 'x') + "  two  spaces ", false, 78},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Mail mail;
    mail.From = "sender@example.org";
    mail.To = {"a@example.org"};
    mail.Subject = c.subject;
    StringWriter out;
    ASSERT_TRUE(writeMessage(out, mail, {}, nullptr).has_value());
    const std::string& message = out.text();
    const size_t start = message.find("\r\nSubject:") + 2;
    const size_t end = message.find("\r\nFrom: ");
    const std::string header = message.substr(start, end - start);
    if (c.whole) {
      EXPECT_EQ(header, "Subject: " + c.subject);
    } else {
      EXPECT_NE(header.find("\r\n"), std::string::npos) << "folded";
    }
    for (size_t from = 0, to; from <= header.size(); from = to + 2) {
      to = std::min(header.find("\r\n", from), header.size());
      EXPECT_LE(to - from, c.longest) << header.substr(from, to - from);
    }
    const std::string path = temp.Write("subject.eml", message);
    EXPECT_EQ(ReadBack(path, {"Subject"}),
              "header Subject " + Hex(c.subject) + "\nbody \ndefects 0\n");
  }
}

}  // namespace
}  // namespace filecourier::smtp
