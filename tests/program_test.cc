// Runs the built program: exit statuses, what goes to which stream, the log file.
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "app/build_info.h"
#include "app/flags.h"
#include "tests/child_process.h"
#include "tests/temp_folder.h"
#include "text/format.h"

namespace filecourier {
namespace {

using fixture::ChildOptions;
using fixture::ProgramRun;

// A temporary working folder, removed with everything in it.
class ProgramTest : public testing::Test {
 protected:
  void WriteFile(const std::string& name, const std::string& content) {
    std::ofstream(dir_ + "/" + name) << content;
  }
  std::string ReadFile(const std::string& name) {
    return fixture::ReadFile(folder_.Join(name)).value_or("");
  }
  // Runs the program with `args` in the folder, its time zone UTC; standard
  // output and error apart.
  ProgramRun Run(const std::vector<std::string>& args,
                 ChildOptions::Stdout out = ChildOptions::Stdout::kPipe) {
    std::vector<std::string> argv = {FILECOURIER_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    Result<ProgramRun> run = fixture::RunProgram(
        argv, {.env = {"TZ=UTC0"}, .dir = dir_, .out = out, .separate_errors = true});
    EXPECT_TRUE(run) << run.error().text();
    return run ? *run : ProgramRun{};
  }

  fixture::TempFolder folder_;
  const std::string& dir_ = folder_.path();
};

// Replaces each UTC stamp by [T], so that lines compare exactly.
std::string Unstamp(std::string text) {
  RE2::GlobalReplace(&text, R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ\])", "[T]");
  return text;
}

TEST_F(ProgramTest, StatusesAndStreams) {
  WriteFile("bad.json", R"({"files":{"source_regex":"("}})");
  WriteFile("bad_on_failure.json", R"({"exit_status":"on_failure","files":{"source_regex":"("}})");
  const std::string usage = FlagsUsage(FILECOURIER_BINARY);
  const std::string version =
      std::string("[T][info] filecourier ") + buildPlatform + " version " + buildVersion + "\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  } cases[] = {
      {{"-h"}, 2, "", usage},
      {{"--help=x"}, 2, "", usage},
      {{"-x"}, 2, "", "flag provided but not defined: -x\n" + usage},
      {{"-debug=maybe"},
       2,
       "",
       "invalid boolean value \"maybe\" for -debug: not a boolean (use 1, t, T, TRUE, true, "
       "True, 0, f, F, FALSE, false or False)\n" +
           usage},
      // The empty -config test comes before -version.
      {{"-config=", "-version"},
       1,
       "[T][error] One or more required argument(s) are missing or empty\n\n\n",
       usage},
      {{"-config", ""},
       1,
       "[T][error] One or more required argument(s) are missing or empty\n\n\n",
       usage},
      {{"-version"}, 0, version, ""},
      {{"-debug", "-version", "x", "-x"},
       0,
       "[T][debug] main.app.initFlags: Command-line arguments: "
       "{debug:true version:true configPath:config.json logPath:}\n" +
           version,
       ""},
      // A log file that cannot be opened ends the run before -version.
      {{"-version", "-log", "/nonexistent-folder/x.log"},
       0,
       "[T][error] main.app.initFlags: Could not open logfile for writing: "
       "open /nonexistent-folder/x.log: No such file or directory\n",
       ""},
      // Configuration failures: status 0.
      {{},
       0,
       "[T][error] Could not open configuration file for reading: "
       "open config.json: No such file or directory\n",
       ""},
      {{"--config", "bad.json"},
       0,
       "[T][error] Could not parse source filter regex: missing ): (\n",
       ""},
      // ...unless the configuration asks for status 3, which -version never
      // reads.
      {{"--config", "bad_on_failure.json"},
       3,
       "[T][error] Could not parse source filter regex: missing ): (\n",
       ""},
      {{"--config", "bad_on_failure.json", "-version"}, 0, version, ""},
  };
  for (const auto& c : cases) {
    ProgramRun run = Run(c.args);
    std::string args = testing::PrintToString(c.args);
    EXPECT_EQ(run.status, c.status) << args;
    EXPECT_EQ(Unstamp(run.out), c.out) << args;
    EXPECT_EQ(run.err, c.err) << args;
  }
}

TEST_F(ProgramTest, BuildInfo) {
#if defined(__x86_64__)
  EXPECT_STREQ(buildPlatform, "linux/amd64");
#elif defined(__i386__)
  EXPECT_STREQ(buildPlatform, "linux/386");
#elif defined(__aarch64__)
  EXPECT_STREQ(buildPlatform, "linux/arm64");
#endif
  EXPECT_TRUE(RE2::FullMatch(buildVersion, R"([0-9a-f]{7}\.20\d{6}\.\d{6})")) << buildVersion;
}

TEST_F(ProgramTest, LogFileIsAppendedAndCreated0640) {
  mode_t old_mask = umask(022);
  ProgramRun first = Run({"-log", "run.log", "-version"});
  umask(old_mask);
  ProgramRun second = Run({"-debug", "-log", "run.log"});
  EXPECT_EQ(first.status, 0);
  EXPECT_EQ(second.status, 0);

  struct stat st {};
  ASSERT_EQ(stat((dir_ + "/run.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // Every line goes to standard output and to the file, the second run's
  // after the first's.
  EXPECT_EQ(ReadFile("run.log"), first.out + second.out);
  EXPECT_EQ(Unstamp(second.out),
            "[T][debug] main.app.initFlags: Command-line arguments: "
            "{debug:true version:false configPath:config.json logPath:run.log}\n"
            "[T][error] Could not open configuration file for reading: "
            "open config.json: No such file or directory\n");
}

// Each key the program does not know gets one warning with its path, at any
// depth, never with its value; then the pass goes on as without it. The
// editors' "$schema" is no such key. A check that then fails comes after the
// warnings, which may say why.
TEST_F(ProgramTest, UnknownKeysAreNamed) {
  ASSERT_EQ(mkdir((dir_ + "/src").c_str(), 0755), 0);
  const std::string debug =
      "[T][debug] main.app.initFlags: Command-line arguments: "
      "{debug:true version:false configPath:config.json logPath:}\n";
  const std::string warnings =
      "[T][warning] Unknown configuration key \"smpt\": ignored\n"
      "[T][warning] Unknown configuration key \"smtp.pasword\": ignored\n"
      "[T][warning] Unknown configuration key \"files.delete_source_file\": ignored\n"
      "[T][warning] Unknown configuration key \"Mail.cc\": ignored\n";
  const std::string keys =
      R"("$schema":"../examples/config.schema.json","smpt":{"password":"hunter2"},)"
      R"("smtp":{"Host":"mx","pasword":"hunter2"},"files":{"source":"src",)"
      R"("delete_source_file":true},"Mail":{"cc":["hunter2@example.org"]})";
  const struct {
    std::string config, out;
  } cases[] = {
      {"{" + keys + "}",
       debug + warnings +
           "[T][debug] main.app.run: Searching for source files in folder \"src\"\n"},
      {"{" + keys + R"(,"smtp":{"auth":["NONE","PLAIN"]}})",
       debug + warnings +
           "[T][error] Invalid configuration: \"NONE\" must stand alone in \"smtp.auth\"\n"},
  };
  for (const auto& c : cases) {
    WriteFile("config.json", c.config);
    ProgramRun run = Run({"-debug"});
    EXPECT_EQ(run.status, 0) << c.config;
    EXPECT_EQ(Unstamp(run.out), c.out) << c.config;
    EXPECT_EQ(run.err, "") << c.config;
  }
}

// "auth": ["NONE"] sends no credential, so a key that gives one is refused
// at start, named, before any password file is read or command run. "NONE"
// stands alone.
TEST_F(ProgramTest, AuthNoneRefusesCredentials) {
  ASSERT_EQ(mkdir((dir_ + "/src").c_str(), 0755), 0);
  WriteFile("pw", "hunter2\n");
  ASSERT_EQ(chmod((dir_ + "/pw").c_str(), 0600), 0);
  const std::string refused = R"([T][error] Invalid configuration: %q cannot be used with )"
                              R"("smtp.auth": ["NONE"], which sends no credential)"
                              "\n";
  const struct {
    std::string smtp, out;
  } cases[] = {
      {R"("username":"scanner@example.org")", text::Sprintf(refused, "smtp.username")},
      {R"("password":"hunter2")", text::Sprintf(refused, "smtp.password")},
      {R"("password_file":"pw")", text::Sprintf(refused, "smtp.password_file")},
      {R"("password_command":["touch","ran"])", text::Sprintf(refused, "smtp.password_command")},
      {R"("auth":["PLAIN","NONE"])",
       "[T][error] Invalid configuration: \"NONE\" must stand alone in \"smtp.auth\"\n"},
      // Empty, they give nothing.
      {R"("username":"","password":"")",
       "[T][debug] main.app.run: Searching for source files in folder \"src\"\n"},
  };
  for (const auto& c : cases) {
    WriteFile("config.json", R"({"smtp":{"host":"mx","auth":["NONE"],)" + c.smtp +
                                 R"(},"files":{"source":"src"}})");
    ProgramRun run = Run({"-debug"});
    EXPECT_EQ(run.status, 0) << c.smtp;
    EXPECT_EQ(Unstamp(run.out),
              "[T][debug] main.app.initFlags: Command-line arguments: "
              "{debug:true version:false configPath:config.json logPath:}\n" +
                  c.out)
        << c.smtp;
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/ran")) << "the password command ran";
  }
}

// A closed pipe on standard output (as "| head -1" leaves it) ends nothing,
// and silences no line of the log file.
TEST_F(ProgramTest, SurvivesClosedStandardOutput) {
  const std::string version =
      std::string("[T][info] filecourier ") + buildPlatform + " version " + buildVersion + "\n";
  const struct {
    std::vector<std::string> args;
    std::string log;  // what the log file holds after the run
  } cases[] = {
      {{}, ""},
      {{"-version"}, ""},
      {{"-debug", "-log", "run.log"},
       "[T][debug] main.app.initFlags: Command-line arguments: "
       "{debug:true version:false configPath:config.json logPath:run.log}\n"
       "[T][error] Could not open configuration file for reading: "
       "open config.json: No such file or directory\n"},
      {{"-log", "run.log", "-version"}, version},
  };
  for (const auto& c : cases) {
    std::remove((dir_ + "/run.log").c_str());
    // Ended by SIGPIPE, the status would read 141.
    EXPECT_EQ(Run(c.args, ChildOptions::Stdout::kClosedPipe).status, 0)
        << testing::PrintToString(c.args);
    EXPECT_EQ(Unstamp(ReadFile("run.log")), c.log) << testing::PrintToString(c.args);
  }
}

// Started without descriptor 1, the program must not hand it to the next file
// or socket it opens: every log line meant for standard output would go there
// too (a second copy in the log file, or into the SMTP conversation).
TEST_F(ProgramTest, StandardOutputNotOpen) {
  ProgramRun run = Run({"-log", "run.log", "-version"}, ChildOptions::Stdout::kNotOpen);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(Unstamp(ReadFile("run.log")), std::string("[T][info] filecourier ") + buildPlatform +
                                              " version " + buildVersion + "\n");
}

}  // namespace
}  // namespace filecourier
