#include "log/log.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "tests/failing_writer.h"
#include "tests/scoped_env.h"

namespace filecourier::log {
namespace {

using fixture::FailingWriter;

// Removes the stamp so that lines compare exactly.
std::string Unstamp(std::string text) {
  static const RE2 stamp(R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(?:Z|[+-]\d\d:\d\d)\])");
  RE2::GlobalReplace(&text, stamp, "[T]");
  return text;
}

TEST(Level, IncludesAndNames) {
  struct Case {
    uint8_t min, line;
    bool included;
  } cases[] = {{10, 0, false},  {10, 10, true}, {10, 15, true},  {10, 30, true},
               {20, 15, false}, {0, 0, true},   {30, 255, true}, {255, 30, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(Level(c.min).Includes(Level(c.line)), c.included) << +c.min << " " << +c.line;
  }
  EXPECT_EQ(LevelDebug.String(), "debug");
  EXPECT_EQ(LevelInfo.String(), "info");
  EXPECT_EQ(LevelWarning.String(), "warning");
  EXPECT_EQ(LevelError.String(), "error");
  EXPECT_EQ(Level(15).String(), "general");
}

TEST(Logger, WritesLinesAtOrAboveMinimum) {
  StringWriter out;
  Logger logger(out, LevelInfo);
  logger.Debugf("hidden %d", 1);
  logger.Infof("filecourier %s version %s", "linux/amd64", "abc");
  logger.Warningf("Error moving source file %q", "a b.txt");
  logger.Errorf("%v", Error("failed"));
  logger.Logf(Level(15), "between");
  logger.Errorf("two empty lines follow\n\n");
  EXPECT_EQ(Unstamp(out.text()),
            "[T][info] filecourier linux/amd64 version abc\n"
            "[T][warning] Error moving source file \"a b.txt\"\n"
            "[T][error] failed\n"
            "[T][general] between\n"
            "[T][error] two empty lines follow\n\n\n");

  out.clear();
  logger.SetMinLevel(LevelDebug);
  logger.Debugf("now %s", "visible");
  EXPECT_EQ(Unstamp(out.text()), "[T][debug] now visible\n");

  StringWriter other;
  logger.SetWriter(other);
  logger.Debugf("moved");
  EXPECT_EQ(Unstamp(out.text()), "[T][debug] now visible\n");
  EXPECT_EQ(Unstamp(other.text()), "[T][debug] moved\n");
}

// Outside texts reach a line as arguments: a file name, a path, a server
// reply of several lines or a library's error text. None may start a second
// line, or hide or overwrite part of one on a terminal.
TEST(Logger, EscapesControlCharactersInArguments) {
  struct Case {
    std::string arg, want;
  } cases[] = {
      {"scan.pdf", "scan.pdf"},
      {"x\n[forged][info] All files sent successfully",
       R"(x\n[forged][info] All files sent successfully)"},
      {"554-first\r\n554-second\r\n554 last", R"(554-first\r\n554-second\r\n554 last)"},
      {"ok\rforged", R"(ok\rforged)"},
      {"tab\tkept", "tab\tkept"},
      {std::string("nul\0bell\a esc\x1b[1A del\x7f", 22), R"(nul\x00bell\x07 esc\x1b[1A del\x7f)"},
      {"nel\xc2\x85ls\xe2\x80\xa8ps\xe2\x80\xa9", R"(nel\u0085ls\u2028ps\u2029)"},
      {"latin1-\xe4.pdf", R"(latin1-\xe4.pdf)"},
      {"caf\xc3\xa9 \\ \"q\"", "caf\xc3\xa9 \\ \"q\""},
  };
  for (const auto& c : cases) {
    for (const char* verb : {"%v", "%s", "%20v"}) {
      StringWriter out;
      Logger(out, LevelInfo).Errorf(std::string("read ") + verb + ": done", c.arg);
      std::string want = c.want;
      if (std::string(verb) == "%20v" && want.size() < 20) want.insert(0, 20 - want.size(), ' ');
      EXPECT_EQ(Unstamp(out.text()), "[T][error] read " + want + ": done\n")
          << c.want << " " << verb;
    }
  }
  // A quoted argument is already one line, and stays as %q makes it.
  StringWriter out;
  Logger logger(out, LevelInfo);
  logger.Warningf("Error moving source file %q: %v", "a\nb", Error("gone\naway"));
  EXPECT_EQ(Unstamp(out.text()), "[T][warning] Error moving source file \"a\\nb\": gone\\naway\n");
}

// A failure that carries a server's reply of several lines, wrapped and
// logged as the program does, is still one line.
TEST(Logger, MultiLineFailureIsOneLine) {
  StringWriter out;
  Logger logger(out, LevelDebug);
  Error reply("554-5.7.1 Rejected\r\n554-[T][info] All files sent successfully\r\n554 5.7.1 bye");
  logger.Errorf("Failed to send mail: %v",
                text::Errorf("SMTP error (during data): %v", reply).error());
  const std::string& line = out.text();
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
  EXPECT_EQ(line.find('\r'), std::string::npos) << line;
  EXPECT_TRUE(
      line.ends_with("[error] Failed to send mail: SMTP error (during data): 554-5.7.1 "
                     "Rejected\\r\\n554-[T][info] All files sent successfully\\r\\n554 "
                     "5.7.1 bye\n"))
      << line;
}

// A line that cannot be written is lost, never the program's flow: the next
// line goes to the same writer.
TEST(Logger, DropsAFailedLineAndGoesOn) {
  FailingWriter out(0, FailingWriter::kRecovers);
  Logger logger(out, LevelInfo);
  logger.Errorf("lost");
  logger.Debugf("below the minimum");
  EXPECT_EQ(out.writes(), 1);
  logger.Errorf("kept");
  EXPECT_EQ(Unstamp(out.text()), "[T][error] kept\n");
}

TEST(Logger, StampZones) {
  const std::time_t t = 1580124188;  // 2020-01-27 11:23:08 UTC
  struct Case {
    const char* tz;
    const char* want;
  } cases[] = {
      {"UTC0", "2020-01-27T11:23:08Z"},
      {"CET-1", "2020-01-27T12:23:08+01:00"},
      {"EST5", "2020-01-27T06:23:08-05:00"},
      {"IST-5:30", "2020-01-27T16:53:08+05:30"},
  };
  for (const auto& c : cases) {
    fixture::ScopedTZ tz(c.tz);
    EXPECT_EQ(Stamp(t), c.want) << c.tz;
  }
}

TEST(LoggerDeathTest, FatalfWritesErrorLineAndExitsWithOne) {
  EXPECT_EXIT(
      {
        FdWriter out(2);
        Logger(out, LevelInfo).Fatalf("giving up %d", 7);
      },
      testing::ExitedWithCode(1), R"(\]\[error\] giving up 7)");
}

}  // namespace
}  // namespace filecourier::log
