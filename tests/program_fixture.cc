/*
 * Builds a base configuration and runs the program once with a configuration written to disk. What
 * the run printed and logged loses its time stamps and is then searched for credentials, before
 * the files of the run are removed.
 */
#include "tests/program_fixture.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <cstdio>
#include <fstream>

#include "base/path.h"
#include "mime/base64.h"
#include "tests/temp_folder.h"

namespace filecourier::fixture {

nlohmann::json ProgramConfig(uint16_t port) {
  using nlohmann::json;
  return {
      {"smtp",
       {{"host", "127.0.0.1"}, {"port", port}, {"username", kUser}, {"password", kPassword}}},
      {"mail", {{"from", "courier@example.org"}, {"to", json::array({"ops@example.org"})}}},
      {"files", {{"source", "src"}, {"source_regex", "\\.txt$"}}},
  };
}

// With (?m), ^ matches at each line start, so only the first bracket of a line goes:
// "[2026-12-17T09:00:00Z][info] x" becomes "[info] x".
void CutStamps(std::string& text) { RE2::GlobalReplace(&text, R"((?m)^\[[^]\n]*\])", ""); }

// `config` needs an "smtp" object, since at() throws without one; the user name and password in it
// may be missing.
void ExpectNoCredential(const nlohmann::json& config, const std::string& text,
                        const std::string& what) {
  const nlohmann::json& smtp = config.at("smtp");
  const std::string user = smtp.value("username", "");
  for (const std::string& password : {std::string(kPassword), smtp.value("password", "")}) {
    if (password.empty()) continue;
    // The NUL bytes are added as single characters because a C string would end at the first one.
    // An empty user name makes some of these forms empty, and contains("") is always true, hence
    // the test for empty below.
    for (const std::string& secret :
         {user, password, mime::EncodeBase64(user), mime::EncodeBase64(password),
          mime::EncodeBase64(std::string(1, '\0') + user + '\0' + password),
          std::string("Bearer")}) {
      EXPECT_FALSE(!secret.empty() && text.contains(secret)) << secret << " in " << what << ":\n"
                                                             << text;
    }
  }
}

Outcome RunPass(const nlohmann::json& config, const std::vector<std::string>& argv,
                const ChildOptions& options, const std::string& log_file) {
  const std::string config_path = JoinPath(options.dir, "config.json");
  std::ofstream(config_path) << config.dump();
  Outcome outcome;
  const auto start = std::chrono::steady_clock::now();
  auto run = RunProgram(argv, options, std::chrono::seconds(60));
  outcome.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  // EXPECT rather than ASSERT, which cannot be used in a function that returns a value. After a
  // failed start the status stays -1 and the clean-up below still runs.
  EXPECT_TRUE(run) << run.error().text();
  if (run) {
    outcome.status = run->status;
    outcome.out = std::move(run->out);
  }
  CutStamps(outcome.out);
  ExpectNoCredential(config, outcome.out, "the output");
  std::remove(config_path.c_str());
  if (log_file.empty()) return outcome;
  const std::string log_path = JoinPath(options.dir, log_file);
  // A log file that cannot be read counts as empty.
  outcome.log_file = ReadFile(log_path).value_or("");
  CutStamps(outcome.log_file);
  ExpectNoCredential(config, outcome.log_file, "the log file");
  std::remove(log_path.c_str());
  return outcome;
}

}  // namespace filecourier::fixture
