#include "smtp/data_writer.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/scripted_conn.h"

namespace filecourier::smtp {
namespace {

// Returns what the client sent after DATA for `text`, written in one call,
// or byte by byte when `split`.
std::string Stuffed(const std::string& text, bool split) {
  ScriptedServer server({S("220 hi"), C("DATA"), S("354 go"), Message(), C("."), S("250 ok")});
  auto session = Session::Open(server.Connect(), "mx", Limits{});
  if (!session) return session.error().text();
  auto data = (*session)->Data();
  if (!data) return data.error().text();
  if (split) {
    for (char c : text) EXPECT_TRUE((*data)->Write(std::string_view(&c, 1)).has_value());
  } else {
    EXPECT_TRUE((*data)->Write(text).has_value());
  }
  EXPECT_TRUE((*data)->Close().has_value());
  return server.sent().substr(std::string("DATA\r\n").size());
}

TEST(DataWriterTest, DotStuffingAndLineEnds) {
  const struct {
    std::string text, sent;
  } cases[] = {
      {"", ".\r\n"},
      {"a", "a\r\n.\r\n"},
      {"a\n", "a\r\n.\r\n"},
      {"a\r\n", "a\r\n.\r\n"},
      {"\n\n", "\r\n\r\n.\r\n"},
      {".", "..\r\n.\r\n"},
      {".\r\n", "..\r\n.\r\n"},
      {"a\n.b\n..c\r\n.", "a\r\n..b\r\n...c\r\n..\r\n.\r\n"},
      {"x.\n", "x.\r\n.\r\n"},
      // A CR alone stays, and the byte after it is inside the line.
      {"a\rb", "a\rb\r\n.\r\n"},
      {"a\r", "a\r\n.\r\n"},
      {"\r.\n", "\r.\r\n.\r\n"},
      {"a\r\r\n", "a\r\r\r\n.\r\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.sent, Stuffed(c.text, false)) << c.text;
    EXPECT_EQ(c.sent, Stuffed(c.text, true)) << c.text << " (byte by byte)";
  }
}

TEST(DataWriterTest, BodyOverSeveralFlushesKeepsEveryDot) {
  // Lines of 7 bytes put line starts on both sides of each 64 KiB flush.
  std::string text, want;
  while (text.size() < 3 * dataWriter::kFlushSize) {
    text += ".line\n";
    want += "..line\r\n";
  }
  EXPECT_EQ(want + ".\r\n", Stuffed(text, false));
}

}  // namespace
}  // namespace filecourier::smtp
