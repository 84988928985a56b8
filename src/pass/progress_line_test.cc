#include "pass/progress_line.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "base/writer.h"

namespace filecourier {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(ProgressText, SizesRateTimeLeftAndMail) {
  constexpr uint64_t kMiB = 1024 * 1024;
  const struct {
    uint64_t sent, total;
    std::chrono::nanoseconds elapsed;
    size_t mail, mails;
    std::string want;
  } cases[] = {
      // Nothing sent yet, or no time passed: no rate to tell.
      {0, 45 * kMiB, seconds(1), 1, 1, "0 B of 45.0 MiB"},
      {512, 1000, seconds(0), 1, 1, "512 B of 1000 B"},
      {10 * kMiB, 40 * kMiB, seconds(2), 1, 1, "10.0 MiB of 40.0 MiB, 5.0 MiB/s, 0:06 left"},
      {1536, 3 * 1024, milliseconds(500), 2, 3, "1.5 KiB of 3.0 KiB, 3.0 KiB/s, 0:01 left, mail 2 of 3"},
      // A slow uplink: hours left.
      {kMiB, 2048 * kMiB, seconds(1), 1, 1, "1.0 MiB of 2.0 GiB, 1.0 MiB/s, 34:07 left"},
      {kMiB, 2048 * kMiB, milliseconds(100), 1, 1, "1.0 MiB of 2.0 GiB, 10.0 MiB/s, 3:25 left"},
      {kMiB, 4096 * kMiB, seconds(1), 1, 1, "1.0 MiB of 4.0 GiB, 1.0 MiB/s, 1:08:15 left"},
      // The count may run a write past the total: never more than all of it.
      {50, 40, seconds(1), 4, 4, "40 B of 40 B, 40 B/s, 0:00 left, mail 4 of 4"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ProgressText(c.sent, c.total, c.elapsed, c.mail, c.mails), c.want);
  }
}

// The line is drawn at most every kRedraw, at once again after a log line
// erased it, never after Clear, and cut to the terminal's width.
TEST(ProgressLine, RedrawsRarelyErasesAndClears) {
  StringWriter terminal;
  auto t = std::chrono::steady_clock::time_point{};
  ProgressLine line(terminal, 49, [&] { return t; });
  StringWriter log;
  ProgressClearingWriter lines(log, line);

  (void)lines.Write("before\n");  // nothing drawn, nothing to erase
  line.Start(4096, 2);
  t += milliseconds(100);
  line.Update(1024, 1);  // too soon
  EXPECT_EQ(terminal.text(), "");
  t += milliseconds(150);
  line.Update(1024, 1);
  EXPECT_EQ(terminal.text(), "\r1.0 KiB of 4.0 KiB, 4.0 KiB/s, 0:01 left, mail 1\x1b[K");
  terminal.clear();
  t += milliseconds(100);
  line.Update(2048, 1);  // too soon
  (void)lines.Write("a log line\n");
  EXPECT_EQ(terminal.text(), "\r\x1b[K");
  terminal.clear();
  line.Update(3072, 2);  // erased: due at once
  EXPECT_EQ(terminal.text(), "\r3.0 KiB of 4.0 KiB, 8.6 KiB/s, 0:01 left, mail 2\x1b[K");
  terminal.clear();
  line.Clear();
  t += seconds(1);
  line.Update(4096, 2);
  line.Clear();
  EXPECT_EQ(terminal.text(), "\r\x1b[K");
  EXPECT_EQ(log.text(), "before\na log line\n");
}

}  // namespace
}  // namespace filecourier
