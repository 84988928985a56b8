#include "pass/select.h"

#include <gtest/gtest.h>

namespace filecourier {
namespace {

// A file's age runs from its last change, the later of its modification and
// change times, and is rounded down, so that it never passes for more than
// it is.
TEST(AgeAt, FromTheLaterStampRoundedDown) {
  constexpr std::time_t kStart = 1000;
  const struct {
    timespec mtime, ctime;
    int64_t age;
  } cases[] = {
      {{900, 0}, {900, 0}, 100},
      {{900, 0}, {990, 0}, 10},         // renamed in, or stamped by hand: the change time
      {{995, 0}, {990, 0}, 5},          // a modification time ahead of the change time
      {{900, 0}, {990, 1}, 9},          // 9.999999999 s
      {{990, 500000000}, {990, 0}, 9},  // the later stamp by its nanoseconds
      {{1000, 0}, {1000, 0}, 0},        // changed as the pass began
      {{1000, 1}, {1000, 1}, -1},       // after the start, as far as the clock tells
      {{4600, 0}, {990, 0}, -3600},     // stamped an hour ahead
  };
  for (const auto& c : cases) {
    FileIdentity identity;
    identity.mtime = c.mtime;
    identity.ctime = c.ctime;
    EXPECT_EQ(AgeAt(identity, kStart), c.age) << c.mtime.tv_sec << "." << c.mtime.tv_nsec << " "
                                              << c.ctime.tv_sec << "." << c.ctime.tv_nsec;
  }
}

}  // namespace
}  // namespace filecourier
