#include "mime/qp.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/failing_writer.h"

namespace filecourier::mime {
namespace {

using fixture::FailingWriter;

std::string Encode(std::string_view body) {
  StringWriter sink;
  QuotedPrintableWriter encoder(sink);
  EXPECT_TRUE(encoder.Write(body).has_value());
  EXPECT_TRUE(encoder.Close().has_value());
  return sink.text();
}

TEST(QuotedPrintableTest, EncodesBodies) {
  const std::string x73(73, 'x'), x75(75, 'x');
  std::string ff30, ff25;
  for (int i = 0; i < 30; ++i) ff30 += '\xff';
  for (int i = 0; i < 25; ++i) ff25 += "=FF";
  const struct {
    std::string body, encoded;
  } cases[] = {
      {"", ""},
      {"a=b", "a=3Db"},
      {"caf\xc3\xa9", "caf=C3=A9"},
      {std::string("\x7f\x00\x0b\x1f", 4), "=7F=00=0B=1F"},
      {"plain ASCII ~!", "plain ASCII ~!"},
      // Line ends: LF, CR and CR LF each give one CRLF.
      {"a\nb", "a\r\nb"},
      {"a\rb", "a\r\nb"},
      {"a\r\nb", "a\r\nb"},
      {"a\n\nb", "a\r\n\r\nb"},
      {"a\n\rb", "a\r\n\r\nb"},
      {"a\r=\nb", "a\r\n=3D\r\nb"},
      {"ends with a break\n", "ends with a break\r\n"},
      // Only the last white space before a line end is escaped.
      {"two  \nnext", "two =20\r\nnext"},
      {"tab\t\r\n", "tab=09\r\n"},
      {"trailing ", "trailing=20"},
      {" \n", "=20\r\n"},
      // Soft breaks: 75 characters fit, the 76th opens a new line.
      {x75, x75},
      {x75 + "y", x75 + "=\r\ny"},
      {x75 + " ", x75 + "=\r\n=20"},
      {x73 + "=", x73 + "=\r\n=3D"},
      {std::string(72, 'x') + "=", std::string(72, 'x') + "=3D"},
      {std::string(72, 'x') + " \n", std::string(72, 'x') + "=20\r\n"},
      {x73 + " \n", x73 + "=\r\n=20\r\n"},
      {ff30, ff25 + "=\r\n=FF=FF=FF=FF=FF"},
  };
  for (const auto& c : cases) EXPECT_EQ(Encode(c.body), c.encoded) << c.body;
}

TEST(QuotedPrintableTest, FailedWriteDropsTheRestAndCloseWritesPendingTextAgain) {
  std::string body;
  for (int i = 0; i < 12000; ++i) body += "line " + std::to_string(i) + "\n";
  const std::string whole = Encode(body);

  // A stream that stays broken: both the encoding and the close fail.
  FailingWriter broken(100);
  QuotedPrintableWriter encoder(broken);
  EXPECT_FALSE(encoder.Write(body).has_value());
  auto closed = encoder.Close();
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().text(), "sink broken");
  EXPECT_EQ(broken.text(), whole.substr(0, 100));

  // A stream that fails one write: the close writes the text of that write
  // once more, and nothing of the body after it: neither an escape that
  // opened the next line nor the unfinished last line.
  for (const std::string& text : {body, std::string(30000, '='), std::string("abc\ndef ")}) {
    const std::string encoded = Encode(text);
    FailingWriter flaky(0, FailingWriter::kRecovers);
    QuotedPrintableWriter encoder2(flaky);
    EXPECT_FALSE(encoder2.Write(text).has_value());
    EXPECT_TRUE(encoder2.Close().has_value());
    EXPECT_EQ(flaky.writes(), 2);
    ASSERT_FALSE(flaky.text().empty());
    EXPECT_LT(flaky.text().size(), encoded.size());
    EXPECT_EQ(flaky.text(), encoded.substr(0, flaky.text().size()));
    EXPECT_TRUE(flaky.text().ends_with("\r\n")) << text.size();
  }
}

}  // namespace
}  // namespace filecourier::mime
