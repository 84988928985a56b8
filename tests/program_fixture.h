// What the tests that start the program share: the credentials of their
// configurations, the configuration they build on, and their output made
// comparable and checked for leaked credentials.
#ifndef FILECOURIER_TESTS_PROGRAM_FIXTURE_H_
#define FILECOURIER_TESTS_PROGRAM_FIXTURE_H_

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/child_process.h"

namespace filecourier::fixture {

inline constexpr char kUser[] = "courier-7f3a";
inline constexpr char kPassword[] = "pw-Qx9zr-41";

// A configuration for a server at 127.0.0.1:`port` with kUser and kPassword
// that mails the files of "src" ending in .txt from courier@example.org to
// ops@example.org; tests add what they need.
nlohmann::json ProgramConfig(uint16_t port);

// Cuts the stamp ("[2026-12-17T09:00:00Z]") off each line of `text`.
void CutStamps(std::string& text);

// Adds a test failure for each form in which a credential stands in `text`:
// the user name of `config` and kPassword, or the password of `config` when
// it has one (also as a password file holds it, or a command prints it),
// their base64, the AUTH PLAIN answer, and any bearer token; `what` names
// the text in the message.
void ExpectNoCredential(const nlohmann::json& config, const std::string& text,
                        const std::string& what);

// What one start of the program printed (standard output and error
// together, each line's stamp cut off), what it left in its log file (stamps
// cut off too), and how long it ran.
struct Outcome {
  int status = -1;
  std::string out;
  std::string log_file;
  std::chrono::milliseconds elapsed{0};
};

// Writes `config` as "config.json" into `options.dir` (where `argv` must
// look for it), runs `argv` there and waits for its end, at most 60 s.
// Reads `log_file` (relative to that folder; empty: none) when it ran,
// checks that neither the output nor the log file holds a credential of
// `config`, and removes the configuration and the log file, so that the
// folder shows what the pass left alone. A start that fails or outlives
// its limit is a test failure, with status -1.
Outcome RunPass(const nlohmann::json& config, const std::vector<std::string>& argv,
                const ChildOptions& options, const std::string& log_file = "");

}  // namespace filecourier::fixture

#endif  // FILECOURIER_TESTS_PROGRAM_FIXTURE_H_
