#include "tests/program_fixture.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "smtp/base64.h"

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

void CutStamps(std::string& text) { RE2::GlobalReplace(&text, R"((?m)^\[[^]\n]*\])", ""); }

void ExpectNoCredential(const nlohmann::json& config, const std::string& text,
                        const std::string& what) {
  const nlohmann::json& smtp = config.at("smtp");
  const std::string user = smtp.value("username", "");
  for (const std::string& password : {std::string(kPassword), smtp.value("password", "")}) {
    if (password.empty()) continue;
    for (const std::string& secret :
         {user, password, smtp::EncodeBase64(user), smtp::EncodeBase64(password),
          smtp::EncodeBase64(std::string(1, '\0') + user + '\0' + password),
          std::string("Bearer")}) {
      EXPECT_FALSE(!secret.empty() && text.contains(secret)) << secret << " in " << what << ":\n"
                                                             << text;
    }
  }
}

}  // namespace filecourier::fixture
