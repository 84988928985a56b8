/*
 * Compares formatted dates with fixed instants, then checks the local form's offset under several
 * time zones.
 */
#include "mime/date.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/scoped_env.h"

namespace filecourier::mime {
namespace {

TEST(DateTest, FormatDate) {
  // The last two rows share 2020's final UTC second: only the eastern offset carries it into the
  // next year.
  const struct {
    std::time_t when;
    long offset;
    const char* text;
  } cases[] = {
      {0, 0, "Thu, 01 Jan 1970 00:00:00 +0000"},
      {1580124188, 3600, "Mon, 27 Jan 2020 12:23:08 +0100"},
      {1580124188, -12600, "Mon, 27 Jan 2020 07:53:08 -0330"},
      {1580124188, 20700, "Mon, 27 Jan 2020 17:08:08 +0545"},
      {951782400, 0, "Tue, 29 Feb 2000 00:00:00 +0000"},
      {1609459199, -3600, "Thu, 31 Dec 2020 22:59:59 -0100"},
      {1609459199, 3600, "Fri, 01 Jan 2021 00:59:59 +0100"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDate(c.when, c.offset), c.text) << c.when;
}

TEST(DateTest, LocalDateUsesTheLocalOffset) {
  // POSIX TZ strings count west of UTC as positive, so -5:30 there must print as +0530.
  for (const auto& [tz, suffix] : {std::pair{"UTC0", " +0000"}, std::pair{"<+0530>-5:30", " +0530"},
                                   std::pair{"<-03>3", " -0300"}}) {
    fixture::ScopedTZ zone(tz);
    // Only the suffix is compared, since the clock keeps moving.
    EXPECT_TRUE(LocalDate().ends_with(suffix)) << tz << ": " << LocalDate();
  }
}

}  // namespace
}  // namespace filecourier::mime
