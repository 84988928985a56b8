#include "smtp/line_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace filecourier::smtp {
namespace {

// `line` as a failure shows it: a long line by its length and its end.
std::string Shown(const std::string& line) {
  if (line.size() <= 80) return line;
  return std::to_string(line.size()) + " bytes ending " + line.substr(line.size() - 8);
}

// Cuts `stream` into lines, filling the buffer `piece` bytes at a time.
// Returns the lines (each Shown), then the failure's text if one ended them.
std::vector<std::string> Lines(std::string_view stream, size_t piece) {
  LineBuffer buffer;
  std::vector<std::string> got;
  for (;;) {
    auto line = buffer.TakeLine();
    if (!line) {
      got.push_back("failed: " + line.error().text());
      return got;
    }
    if (*line) {
      got.push_back(Shown(**line));
      continue;
    }
    if (stream.empty()) return got;
    Status s = buffer.Fill([&](char* buf, size_t size) -> Result<size_t> {
      EXPECT_EQ(size, LineBuffer::kReadChunk);
      const size_t n = std::min({piece, size, stream.size()});
      std::memcpy(buf, stream.data(), n);
      stream.remove_prefix(n);
      return n;
    });
    EXPECT_TRUE(s.has_value());
  }
}

// Every case is cut the same way whatever the size of the reads.
TEST(LineBufferTest, CutsLines) {
  const std::string longest(kMaxLineLength, 'x');
  const std::string too_long = "failed: read: line longer than 65536 bytes";
  const struct {
    std::string name;
    std::string stream;
    std::vector<std::string> want;
  } cases[] = {
      {"CR kept, LF only, empty lines",
       "220 a\r\n250-b\n\n250 c\r\n",
       {"220 a\r", "250-b", "", "250 c\r"}},
      {"an unended last line waits", "250 a\n250 b", {"250 a"}},
      {"the longest line", longest + "\n250 ok\n", {longest, "250 ok"}},
      {"the longest line with its CR is one byte over", longest + "\r\n", {too_long}},
      {"one byte over without an LF", longest + "y", {too_long}},
      {"lines before a long one come out first", "250 a\n" + longest + "yz\n", {"250 a", too_long}},
  };
  for (const auto& tc : cases) {
    std::vector<std::string> want;
    for (const std::string& line : tc.want) want.push_back(Shown(line));
    for (size_t piece : {size_t{3}, size_t{997}, LineBuffer::kReadChunk}) {
      SCOPED_TRACE(tc.name + ", reads of " + std::to_string(piece));
      EXPECT_EQ(Lines(tc.stream, piece), want);
    }
  }
}

// A failed read adds nothing and is returned; what was received stays.
TEST(LineBufferTest, FillReturnsTheReadFailure) {
  LineBuffer buffer;
  ASSERT_TRUE(buffer.Fill([](char* buf, size_t) -> Result<size_t> {
    std::memcpy(buf, "250 a", 5);
    return 5;
  }));
  Status s = buffer.Fill([](char*, size_t) -> Result<size_t> { return Fail("read: broken"); });
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "read: broken");
  EXPECT_EQ(buffer.Unread(), "250 a");
}

}  // namespace
}  // namespace filecourier::smtp
