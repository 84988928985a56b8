// Hands a composed message to independent MIME readers (Python's email
// package under both its policies, and GMime) and compares what each reads
// back with what went in.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "mime/compose.h"
#include "tests/mime_readback.h"
#include "tests/temp_folder.h"
#include "text/format.h"

namespace filecourier::mime {
namespace {

std::string Hex(std::string_view s) { return text::Sprintf("%x", s); }

using fixture::MimeReader;
constexpr MimeReader kReaders[] = {MimeReader::kPython, MimeReader::kPythonCompat32,
                                   MimeReader::kGMime};

std::string ReaderName(MimeReader reader) {
  return reader == MimeReader::kPython           ? "Python, default policy"
         : reader == MimeReader::kPythonCompat32 ? "Python, compat32"
                                                 : "GMime";
}

// What a reader reports after the parts: Python's readers count the
// defects they found, GMime does not.
std::string Defects(MimeReader reader) { return reader == MimeReader::kGMime ? "" : "defects 0\n"; }

// Returns what `reader` reports of the message at `path`, texts in hex:
// "header NAME HEX" for each of `headers` ("header NAME" when absent),
// "body HEX", "attachment N HEXNAME TYPE" (the content goes into
// `contents`, in order), "defects N".
std::string ReadBack(MimeReader reader, const std::string& path,
                     const std::vector<std::string>& headers = {},
                     std::vector<std::string>* contents = nullptr) {
  using Kind = fixture::MimeLine::Kind;
  auto lines = fixture::ReadBackMime(fixture::ReadFile(path).value_or(""), headers, reader);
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

TEST(MessageReadbackTest, EveryReaderReadsEveryAttachment) {
  fixture::TempFolder temp;
  const std::string& dir = temp.path();
  std::mt19937_64 random(20200127);
  auto random_bytes = [&random](size_t n) {
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(random());
    return s;
  };
  // Names in every form: printable ASCII as a quoted string; UTF-8, quotes,
  // backslashes and what looks like an encoded word in the RFC 2231 form;
  // and names of 255 bytes in its continuations, cut between whole
  // characters: one of Latin-1 letters (read back as the Latin-1 text it
  // declares), one of UTF-8 with control characters, quotes and
  // backslashes, one of four-byte characters.
  std::string latin1, escaped, emoji;
  for (int i = 0; i < 255; ++i) latin1 += static_cast<char>(0xe0 + i % 31);
  for (int i = 0; escaped.size() < 250; ++i) escaped += static_cast<char>(0x0e + i % 18);
  escaped += "\"\\\xc3\xa4";
  while (emoji.size() < 248) emoji += "\xf0\x9f\x93\x8e";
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
      {emoji + "a.txt", "emoji"},
      {"\xf0\x9f\x93\x8e report.txt", "clip"},
      {"=?UTF-8?B?ZXZpbC5leGU=?=", "looks encoded"},
      {"scan =?UTF-8?B?LmV4ZQ==?= x.pdf", "looks encoded inside"},
      {"plain name (1).txt", "plain"},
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
  mail.Subject = "Dateien f\xc3\xbcr K\xc3\xb6ln \xf0\x9f\x93\x8e";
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
  // Servers refuse lines over 998 octets (RFC 5322 section 2.1.1), and
  // without SMTPUTF8 a header holds ASCII only.
  const std::string message = fixture::ReadFile(message_path).value_or("");
  size_t longest = 0;
  for (size_t start = 0, end; (end = message.find("\r\n", start)) != std::string::npos;
       start = end + 2) {
    longest = std::max(longest, end - start);
  }
  EXPECT_LE(longest, 998u);
  EXPECT_TRUE(std::ranges::all_of(message, [](unsigned char c) { return c < 0x80; }));

  for (const MimeReader reader : kReaders) {
    SCOPED_TRACE(ReaderName(reader));
    std::vector<std::string> contents;
    const std::string report = ReadBack(reader, message_path, {"Subject"}, &contents);
    // The readers read line ends as LF, so the body comes back as it went in.
    std::string expected =
        "header Subject " + Hex(mail.Subject) + "\nbody " + Hex(mail.Body) + "\n";
    for (size_t i = 0; i < std::size(inputs); ++i) {
      EXPECT_EQ(i < contents.size() ? contents[i] : "", inputs[i].content) << inputs[i].name;
      expected += "attachment " + std::to_string(i) + " " + Hex(inputs[i].name) + "\n";
    }
    expected += Defects(reader);
    // Content types are the table's business; compare all but them.
    std::string untyped = report;
    RE2::GlobalReplace(&untyped, " [a-z]+/[-+.a-z0-9]+\n", "\n");
    EXPECT_EQ(untyped, expected);
  }
}

// Every Subject comes back exactly as configured once a reader has unfolded
// and decoded it. An ASCII one that fits in a line of 998 octets is written
// as it is; a longer one is folded at white space into lines of at most 78
// where its words allow; one with a word too long for any line, and any
// Subject beyond ASCII, goes as encoded words, each of whole UTF-8
// characters on a line of its own.
TEST(MessageReadbackTest, SubjectsComeBackExactly) {
  fixture::TempFolder temp;
  const auto repeat = [](std::string_view piece, size_t bytes) {
    std::string out;
    while (out.size() < bytes) out += piece;
    out.resize(bytes);
    return out;
  };
  const std::string euro = "\xe2\x82\xac", smile = "\xf0\x9f\x98\x80";
  enum Form { kAsIs, kFolded, kEncoded };
  const struct {
    std::string name, subject;
    Form form;
    size_t longest;  // the longest line allowed
  } cases[] = {
      {"fits exactly", repeat("ab cd ", 989), kAsIs, 998},
      {"short, non-ASCII", "Bericht f\xc3\xbcr K\xc3\xb6ln " + euro + smile, kEncoded, 78},
      {"short, mostly ASCII", "Monthly report for K\xc3\xb6ln (1/3)", kEncoded, 78},
      {"white space kept", " \t two  spaces,\ttab, \xc3\xa4 ", kEncoded, 78},
      {"one octet too long, with spaces", repeat("ab cd ", 990), kFolded, 78},
      {"words and runs of spaces and tabs", repeat("word  \tx   ", 2000), kFolded, 78},
      {"non-ASCII words",
       repeat("Gr\xc3\xbc\xc3\x9f"
              "e aus K\xc3\xb6ln ",
              3000),
       kEncoded, 78},
      {"no space at all", std::string(1200, 'z'), kEncoded, 78},
      {"four-byte characters, no space", repeat(smile + euro, 1505), kEncoded, 78},
      // A continuation line holds the run and the space before it.
      {"words, then a run that just fits a line", "a few words " + std::string(997, 'q') + " end",
       kFolded, 998},
      {"words, then a run too long for a line", "a few words " + std::string(998, 'q') + " end",
       kEncoded, 78},
      {"spaces inside encoded words", std::string(1000, 'x') + "  two  spaces ", kEncoded, 78},
  };
  static const RE2 encoded_word(R"( =\?UTF-8\?[BQ]\?[!*+\-/0-9A-Za-z_=]+\?=)");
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
    if (c.form == kAsIs) {
      EXPECT_EQ(header, "Subject: " + c.subject);
    } else if (c.form == kFolded) {
      EXPECT_NE(header.find("\r\n"), std::string::npos) << "folded";
    }
    for (size_t from = 0, to; from <= header.size(); from = to + 2) {
      to = std::min(header.find("\r\n", from), header.size());
      const std::string line = header.substr(from, to - from);
      EXPECT_LE(line.size(), c.longest) << line;
      if (c.form == kEncoded) {
        EXPECT_TRUE(RE2::FullMatch(from == 0 ? line.substr(8) : line, encoded_word)) << line;
      }
    }
    EXPECT_TRUE(std::ranges::all_of(header, [](unsigned char ch) { return ch < 0x80; }));
    const std::string path = temp.Write("subject.eml", message);
    for (const MimeReader reader : kReaders) {
      // GMime drops the white space at the end of a plain header value;
      // inside encoded words it keeps it.
      std::string subject = c.subject;
      if (reader == MimeReader::kGMime && c.form != kEncoded) {
        subject.erase(subject.find_last_not_of(" \t") + 1);
      }
      EXPECT_EQ(ReadBack(reader, path, {"Subject"}),
                "header Subject " + Hex(subject) + "\nbody \n" + Defects(reader))
          << ReaderName(reader);
    }
  }
}

}  // namespace
}  // namespace filecourier::mime
