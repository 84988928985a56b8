#include "pass/pass.h"

#include <gtest/gtest.h>

#include <string>

#include "base/writer.h"
#include "log/log.h"

namespace filecourier {
namespace {

// The source folder's lock keeps passes apart; with a journal it is also
// what keeps the journal to one pass, so a lock that fails ends that pass.
TEST(PassMayGoOn, ByTheLockAndTheJournal) {
  const struct {
    Result<bool> locked;
    bool journal;
    bool goes_on;
    std::string line;
  } cases[] = {
      {true, true, true, ""},
      {true, false, true, ""},
      {false, false, false,
       "[info] Another pass is working on source folder \"src\"; this pass ends\n"},
      {Fail("No locks available"), false, true,
       "[warning] Could not lock source folder \"src\": No locks available\n"},
      {Fail("No locks available"), true, false,
       "[warning] Could not lock source folder \"src\": No locks available; with a journal, this "
       "pass ends unsent\n"},
  };
  for (const auto& c : cases) {
    StringWriter out;
    log::Logger log(out, log::LevelDebug);
    EXPECT_EQ(PassMayGoOn(log, "src", c.locked, c.journal), c.goes_on) << c.line;
    std::string line = out.text();
    if (line.starts_with('[')) line.erase(0, line.find(']') + 1);
    EXPECT_EQ(line, c.line);
  }
}

}  // namespace
}  // namespace filecourier
