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

}  // namespace
}  // namespace filecourier::text
