/*
 * Checks option parsing, the usage text and application start-up against exact expected texts. The
 * parsing and start-up tests reduce each result to one string, so a table row is just arguments
 * and a wanted text, and a change to an unrelated option fails the row too. The last test works on
 * real files, to show where log lines go once the application is closed.
 */
#include "app/flags.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include "app/app.h"
#include "base/unique_fd.h"
#include "tests/temp_folder.h"
#include "text/format.h"

namespace filecourier {
namespace {

// The outcome as one comparable text: the values in their %+v form, "help",
// or "error: " and the message.
std::string Outcome(const std::vector<std::string>& args) {
  // Each field starts with a value that differs from its default. A row that expects defaults
  // therefore also proves that ParseFlags resets what it was given.
  FlagValues flags{.debug = true,
                   .version = true,
                   .configPath = "stale",
                   .logPath = "stale",
                   .dryRun = true};
  FlagsResult r = ParseFlags(args, flags);
  switch (r.kind) {
    // Printing goes through AppendValue, so the rows check its named form as well, including that
    // dryRun is absent while it is false.
    case FlagsResult::kParsed: return text::Sprintf("%+v", flags);
    case FlagsResult::kHelp: return "help";
    case FlagsResult::kError: return "error: " + r.message;
  }
  // Reached only for a kind outside the enumerators; no row expects "?", so such a result fails.
  return "?";
}

TEST(Flags, Syntax) {
  // The text of ParseBool's error, which ParseFlags puts after the option's name. It is spelled
  // out again here so that a change of wording is noticed.
  const std::string kBoolError =
      ": not a boolean (use 1, t, T, TRUE, true, True, 0, f, F, FALSE, false or False)";
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{}, "{debug:false version:false configPath:config.json logPath:}"},
      {{"-debug", "-log", "run.log"},
       "{debug:true version:false configPath:config.json logPath:run.log}"},
      {{"--debug", "--version"}, "{debug:true version:true configPath:config.json logPath:}"},
      {{"-debug=false", "-version=T"},
       "{debug:false version:true configPath:config.json logPath:}"},
      {{"-debug=1", "-debug=f"}, "{debug:false version:false configPath:config.json logPath:}"},
      {{"-version=TRUE", "-debug=True"},
       "{debug:true version:true configPath:config.json logPath:}"},
      {{"-dry-run", "-debug"},
       "{debug:true version:false configPath:config.json logPath: dryRun:true}"},
      {{"--dry-run=true", "-dry-run=0"},
       "{debug:false version:false configPath:config.json logPath:}"},
      // A boolean never takes the next argument: parsing stops at "false".
      {{"-debug", "false", "-log", "x.log"},
       "{debug:true version:false configPath:config.json logPath:}"},
      // A text option takes the next argument whatever it holds.
      {{"-config", "-debug"}, "{debug:false version:false configPath:-debug logPath:}"},
      {{"-config", "-h"}, "{debug:false version:false configPath:-h logPath:}"},
      {{"-log", ""}, "{debug:false version:false configPath:config.json logPath:}"},
      {{"--config=a.json"}, "{debug:false version:false configPath:a.json logPath:}"},
      {{"-config=a=b="}, "{debug:false version:false configPath:a=b= logPath:}"},
      {{"-config="}, "{debug:false version:false configPath: logPath:}"},
      {{"-config", ""}, "{debug:false version:false configPath: logPath:}"},
      {{"-config", "a.json", "-config", "b.json"},
       "{debug:false version:false configPath:b.json logPath:}"},
      // Parsing ends at "--" (consumed), "-", "" and any non-option.
      {{"--", "-debug"}, "{debug:false version:false configPath:config.json logPath:}"},
      {{"-version", "-", "-debug"}, "{debug:false version:true configPath:config.json logPath:}"},
      {{"", "-debug"}, "{debug:false version:false configPath:config.json logPath:}"},
      {{"run", "-x"}, "{debug:false version:false configPath:config.json logPath:}"},
      {{"-h"}, "help"},
      {{"--help"}, "help"},
      {{"-help=yes"}, "help"},
      {{"--h=0"}, "help"},
      {{"-debug", "-h", "-x"}, "help"},
      {{"---debug"}, "error: bad flag syntax: ---debug"},
      {{"-=x"}, "error: bad flag syntax: -=x"},
      {{"--=debug"}, "error: bad flag syntax: --=debug"},
      {{"-x"}, "error: flag provided but not defined: -x"},
      {{"--nope=1"}, "error: flag provided but not defined: -nope"},
      {{"-Debug"}, "error: flag provided but not defined: -Debug"},
      {{"-x", "-h"}, "error: flag provided but not defined: -x"},
      {{"-config"}, "error: flag needs an argument: -config"},
      {{"-debug", "--log"}, "error: flag needs an argument: -log"},
      {{"-debug=maybe"}, "error: invalid boolean value \"maybe\" for -debug" + kBoolError},
      {{"--version="}, "error: invalid boolean value \"\" for -version" + kBoolError},
      {{"-debug=yes"}, "error: invalid boolean value \"yes\" for -debug" + kBoolError},
      {{"-dry-run=maybe"}, "error: invalid boolean value \"maybe\" for -dry-run" + kBoolError},
      {{"-dry"}, "error: flag provided but not defined: -dry"},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, so the arguments are printed to tell which row
  // failed.
  for (const auto& c : cases) {
    EXPECT_EQ(Outcome(c.args), c.want) << testing::PrintToString(c.args);
  }
}

TEST(Flags, Usage) {
  // Options come out sorted by name although the table declares debug first. "-log" shows no
  // default because its default text is empty, and booleans carry no "string" after the name.
  EXPECT_EQ(FlagsUsage("./filecourier"),
            "Usage of ./filecourier:\n"
            "  -config string\n"
            "    \tconfiguration file path (required) (default \"config.json\")\n"
            "  -debug\n"
            "    \tenable debug logging\n"
            "  -dry-run\n"
            "    \tconnect and log what a pass would send and do, but send and change nothing\n"
            "  -log string\n"
            "    \tlog file path\n"
            "  -version\n"
            "    \tprint version and exit\n");
}

// Start-up ends the process only through Main: initFlags says how.
TEST(Flags, InitFlagsReturnsWhatHappened) {
  // Some rows fix an order of checks. "-config=" with "-version" exits with 1, so the empty path
  // is refused before the version is honoured. "-version" with a log path that cannot be opened is
  // a failure, so the log file is opened before the version request ends the start.
  const struct {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{}, "go on"},
      {{"-debug", "-config", "a.json"}, "go on"},
      {{"-h"}, "exit 2"},
      {{"-x"}, "exit 2"},
      {{"-config=", "-version"}, "exit 1"},
      {{"-version"}, "exit 0"},
      {{"-version", "-log", "/nonexistent-folder/x.log"},
       "failure: main.app.initFlags: Could not open logfile for writing: open "
       "/nonexistent-folder/x.log: No such file or directory"},
  };
  for (const auto& c : cases) {
    // A new application for each row, so that no option or log file of one row carries over to the
    // next.
    appState app;
    StringWriter out;
    app.log.SetWriter(out);
    auto r = app.initFlags("filecourier", c.args);
    // The result has three states: an error, an exit code, or an empty optional, which means that
    // start-up continues. `*r` reaches the optional and `**r` the code.
    const std::string got = !r   ? "failure: " + r.error().text()
                            : *r ? text::Sprintf("exit %d", **r)
                                 : "go on";
    EXPECT_EQ(got, c.want) << c.args.size();
  }
}

// After close, no line goes to the log file's descriptor number, which the
// next file opened takes.
TEST(Flags, CloseLeavesNoLineToTheOldDescriptor) {
  fixture::TempFolder folder;
  appState app;
  auto r = app.initFlags("filecourier", {"-log", folder.Join("run.log"), "-config", "a.json"});
  // Both parts matter: start-up must succeed and must not ask for an exit, or the log file under
  // test would not be in use.
  ASSERT_TRUE(r && !*r);
  app.log.Infof("before");
  app.close();
  // open() hands out the lowest free descriptor number. Opening right after close() makes this
  // file take the number the log file gave up, so a stale write would land in it.
  UniqueFd next(::open(folder.Join("next").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(next.valid());
  app.log.Infof("after close");
  // The fallback "?" makes an unreadable file fail the comparison; an empty fallback would pass as
  // the wanted result.
  EXPECT_EQ(fixture::ReadFile(folder.Join("next")).value_or("?"), "");
  const std::string log = fixture::ReadFile(folder.Join("run.log")).value_or("");
  // Comparing the end of the file shows that "before" arrived and that "after close" did not
  // follow it. What precedes the level on the line is left open.
  EXPECT_TRUE(log.ends_with("[info] before\n")) << log;
}

}  // namespace
}  // namespace filecourier
