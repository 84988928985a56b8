// What the tests that start the program share: the credentials of their
// configurations, the configuration they build on, and their output made
// comparable and checked for leaked credentials.
#ifndef FILECOURIER_TESTS_PROGRAM_FIXTURE_H_
#define FILECOURIER_TESTS_PROGRAM_FIXTURE_H_

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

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

}  // namespace filecourier::fixture

#endif  // FILECOURIER_TESTS_PROGRAM_FIXTURE_H_
