#include "text/quote.h"

#include <gtest/gtest.h>

namespace filecourier::text {
namespace {

TEST(Quote, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"report.pdf", R"("report.pdf")"},
      {"a\"b", R"("a\"b")"},
      {"a\\b", R"("a\\b")"},
      {"a\tb", R"("a\tb")"},
      {"\a\b\f\n\r\v", R"("\a\b\f\n\r\v")"},
      {std::string("\x00\x1f", 2), R"("\x00\x1f")"},
      {"\x7f", R"("\u007f")"},
      {"\xc2\xa0", R"("\u00a0")"},                    // no-break space
      {"\xc2\xad", R"("\u00ad")"},                    // soft hyphen
      {"\xc2\x85", R"("\u0085")"},                    // C1 control
      {"\xc3\xa4", "\"\xc3\xa4\""},                   // ä in UTF-8 stays
      {"\xe4", R"("\xe4")"},                          // ä as a Latin-1 byte
      {"\xe2\x82\xac", "\"\xe2\x82\xac\""},           // euro sign: a symbol
      {"\xe2\x80\x8b", R"("\u200b")"},                // zero width space: format
      {"\xe3\x80\x80", R"("\u3000")"},                // ideographic space: separator
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},   // emoji: a symbol
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},        // language tag: format
      {"\xc0\xaf", R"("\xc0\xaf")"},                  // overlong
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // surrogate
      {"\xe2\x82", R"("\xe2\x82")"},                  // truncated
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
      {"Gr\xc3\xbc\xc3\x9f"
       "e \"q\" \\x.txt",
       "\"Gr\xc3\xbc\xc3\x9f"
       "e \\\"q\\\" \\\\x.txt\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(EscapedLine, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"plain \"text\" with \\ and \t tab", "plain \"text\" with \\ and \t tab"},
      {"a\nb\r\nc", R"(a\nb\r\nc)"},
      {"\r", R"(\r)"},
      {std::string("\x00\x01\x1b[2J\x1f\x7f", 8), R"(\x00\x01\x1b[2J\x1f\x7f)"},
      {"\xc2\x85next", R"(\u0085next)"},          // NEL
      {"\xc2\x9f|\xc2\xa0", "\\u009f|\xc2\xa0"},  // C1 escaped, no-break space kept
      {"a\xe2\x80\xa8"
       "b\xe2\x80\xa9",
       R"(a\u2028b\u2029)"},  // line, paragraph separators
      {"\xc3\xa4\xe2\x82\xac\xf0\x9f\x98\x80", "\xc3\xa4\xe2\x82\xac\xf0\x9f\x98\x80"},
      {"\xe4.pdf", R"(\xe4.pdf)"},      // Latin-1 byte
      {"\xe2\x82\n", R"(\xe2\x82\n)"},  // truncated, then LF
      {"\xc0\x8a", R"(\xc0\x8a)"},      // overlong LF
  };
  for (const auto& c : cases) {
    std::string out = "kept:";
    AppendEscapedLine(out, c.in);
    EXPECT_EQ(out, "kept:" + c.want) << Quote(c.in);
  }
}

}  // namespace
}  // namespace filecourier::text
