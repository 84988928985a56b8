#include "text/utf8.h"

#include <gtest/gtest.h>

namespace filecourier::text {
namespace {

TEST(ReplaceInvalidUTF8, Table) {
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"report 2024.pdf", "report 2024.pdf"},
      {"Gr\xc3\xbc\xc3\x9f" "e.txt", "Gr\xc3\xbc\xc3\x9f" "e.txt"},
      {"\xe4.pdf", std::string(kReplacement) + ".pdf"},  // Latin-1 byte, then ASCII
      {"a\xe2\x82", "a" + std::string(kReplacement) + std::string(kReplacement)},  // truncated
      {"\xc0\xaf" "b", std::string(kReplacement) + std::string(kReplacement) + "b"},  // overlong
      {"x\xf0\x9f\x98\x80y\xffz", "x\xf0\x9f\x98\x80y" + std::string(kReplacement) + "z"},
  };
  for (const auto& c : cases) EXPECT_EQ(ReplaceInvalidUTF8(c.in), c.want) << c.in;
}

TEST(HoldsControl, Table) {
  const struct {
    std::string text, allowed;
    bool want;
  } cases[] = {
      {"", "", false},
      {"p\xc3\xa4ss w\xe2\x82\xac \xe2\x80\xa8~", "", false},  // letters, U+2028
      {std::string("a\0b", 3), "", true},
      {"a\tb", "", true},
      {"a\tb", "\t", false},
      {"a\t\nb", "\t", true},
      {"a\x7f", "", true},
      {"a\xc2\x85", "", true},    // U+0085 (NEL)
      {"a\xc2\xa0", "", false},   // U+00A0, the first after C1
      {"a\x85\x9f", "", false},   // stray bytes are no characters
      {"\xe4\x01", "", true},     // a control after a stray byte
  };
  for (const auto& c : cases) EXPECT_EQ(HoldsControl(c.text, c.allowed), c.want) << c.text;
}

}  // namespace
}  // namespace filecourier::text
