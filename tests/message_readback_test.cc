// Hands a composed message to an independent MIME parser (Python's email
// package) and compares what it reads back with what went in.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>

#include <random>
#include <regex>
#include <string>
#include <vector>

#include "smtp/compose.h"
#include "tests/temp_folder.h"
#include "text/format.h"

namespace filecourier::smtp {
namespace {

std::string Hex(std::string_view s) { return text::Sprintf("%x", s); }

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
  const std::string command = std::string("'") + FILECOURIER_PYTHON + "' '" +
                              FILECOURIER_SOURCE_DIR + "/tests/mime_readback.py' '" + message_path +
                              "' '" + dir + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string report;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, pipe)) > 0;) report.append(buf, n);
  ASSERT_EQ(::pclose(pipe), 0) << report;

  // The parser reads line ends as LF, so the body comes back as it went in.
  std::string expected = "body " + Hex(mail.Body) + "\n";
  for (size_t i = 0; i < std::size(inputs); ++i) {
    EXPECT_EQ(fixture::ReadFile(dir + "/" + std::to_string(i)).value_or(""), inputs[i].content)
        << inputs[i].name;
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

}  // namespace
}  // namespace filecourier::smtp
