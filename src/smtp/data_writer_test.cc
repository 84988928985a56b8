#include "smtp/data_writer.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "mime/compose.h"
#include "tests/scripted_conn.h"
#include "tests/temp_folder.h"

namespace filecourier::smtp {
namespace {

using fixture::ScriptedServer;
using namespace fixture::scripted;

// Returns what the client sent after DATA when `write` writes the message.
std::string Sent(const std::function<void(DataWriter&)>& write) {
  ScriptedServer server({S("220 hi"), C("DATA"), S("354 go"), Message(), C("."), S("250 ok")});
  auto session = Session::Open(server.Connect(), "mx", Limits{});
  if (!session) return session.error().text();
  auto data = (*session)->Data();
  if (!data) return data.error().text();
  write(**data);
  EXPECT_TRUE((*data)->Close().has_value());
  return server.sent().substr(std::string("DATA\r\n").size());
}

// Returns what the client sent after DATA for `text`, written in one call,
// or byte by byte when `split`.
std::string Stuffed(const std::string& text, bool split) {
  return Sent([&](DataWriter& data) {
    if (split) {
      for (char c : text) EXPECT_TRUE(data.Write(std::string_view(&c, 1)).has_value());
    } else {
      EXPECT_TRUE(data.Write(text).has_value());
    }
  });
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
  while (text.size() < 3 * DataWriter::kFlushSize) {
    text += ".line\n";
    want += "..line\r\n";
  }
  EXPECT_EQ(want + ".\r\n", Stuffed(text, false));
}

// Whole lines skip the line-start checks: what they send must be what
// Write sends for the same text, around each flush, with text before and
// after them, and when they do not start a line.
TEST(DataWriterTest, WholeLinesGoOutAsWriteSendsThem) {
  const std::string line = std::string(76, 'Q') + "\r\n";
  const auto lines = [&](size_t count) {
    std::string text;
    for (size_t i = 0; i < count; ++i) text += line;
    return text;
  };
  const size_t fill = DataWriter::kFlushSize / line.size();
  struct Piece {
    bool lines;
    std::string text;
  };
  const std::vector<std::vector<Piece>> cases = {
      {{true, lines(1)}},
      {{false, "Subject: x\r\n\r\n"}, {true, lines(1)}, {false, "\r\n--b--\r\n"}},
      {{false, "head\r\n"}, {true, lines(fill)}, {true, lines(fill + 1)}, {false, ".x\n"}},
      {{false, "head\r\n"}, {true, lines(fill - 1)}, {true, lines(1)}, {true, lines(2)}},
      {{true, lines(3 * fill + 7)}, {false, "\r\n--b\r\n\r\n"}, {true, lines(fill)}},
      {{false, "mid-line "}, {true, lines(2)}},
      {{false, "a\r"}, {true, lines(fill + 3)}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    std::string text;
    for (const Piece& piece : cases[i]) text += piece.text;
    const std::string sent = Sent([&](DataWriter& data) {
      for (const Piece& piece : cases[i]) {
        EXPECT_TRUE(
            (piece.lines ? data.WriteLines(piece.text) : data.Write(piece.text)).has_value());
      }
    });
    EXPECT_TRUE(sent == Stuffed(text, false)) << "case " << i;
  }
}

// Whole messages with one attachment of every size to 200 bytes and around
// the reads' size: through the data stream as the program sends them, and
// as one text through the line-start checks.
TEST(DataWriterTest, MessagesGoOutAsWriteSendsThem) {
  fixture::TempFolder dir;
  const mime::MessageSources sources{
      [] { return std::string("Mon, 27 Jan 2020 12:23:08 +0100"); },
      []() -> Result<std::string> { return std::string("B"); },
      [](std::string_view) -> Result<std::string> { return std::string("<I@x>"); }};
  mime::Mail mail;
  mail.To = {"a@example.org"};
  mail.Body = ".body\n";
  std::vector<size_t> sizes;
  for (size_t n = 0; n <= 200; ++n) sizes.push_back(n);
  for (size_t n : {size_t{256 * 1024 - 1}, size_t{256 * 1024}, size_t{3 * 256 * 1024 + 58}})
    sizes.push_back(n);
  std::mt19937 random(5);
  for (size_t size : sizes) {
    std::string content(size, '\0');
    for (char& c : content) c = static_cast<char>(random());
    const std::string path = dir.Write("f.bin", content);
    const auto compose = [&](Writer& out) {
      File files[] = {File(UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)), path)};
      EXPECT_TRUE(mime::ComposeMessage(out, mail, files, nullptr, sources).has_value());
    };
    StringWriter text;
    compose(text);
    const std::string sent = Sent([&](DataWriter& data) { compose(data); });
    ASSERT_TRUE(sent == Stuffed(text.text(), false)) << "attachment of " << size << " bytes";
  }
}

}  // namespace
}  // namespace filecourier::smtp
