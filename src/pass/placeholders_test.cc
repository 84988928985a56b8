/*
 * Runs the scan over a table of templates, comparing whole results.
 */
#include "pass/placeholders.h"

#include <gtest/gtest.h>

namespace filecourier {
namespace {

TEST(ReplacePlaceholders, ScansOnceLeftToRight) {
  // The value of "{a}" spells "{b}", so a second scan would turn it into "B" and fail the third
  // case.
  const Placeholder set[] = {{"{a}", "{b}"}, {"{b}", "B"}, {"{ab}", "AB"}};
  struct Case {
    const char* tmpl;
    const char* want;
  } cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"{a}", "{b}"},  // a written value is not scanned again
      {"{b}{b}-{b}", "BB-B"},
      {"{{b}}", "{B}"},
      {"{a", "{a"},
      {"{A}{B}", "{A}{B}"},
      {"{ab}{a}b}", "AB{b}b}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReplacePlaceholders(c.tmpl, set), c.want) << c.tmpl;
  }
}

}  // namespace
}  // namespace filecourier
