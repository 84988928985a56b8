// The program's configuration loader (the decoder and the checks of the
// values) on the documents of tests/config_documents.json, whose verdicts
// tests/config_schema_test.py checks against the JSON Schema in examples/:
// so the schema and the program agree on every key's type and every
// refusal the schema can express. The README's example and
// examples/config.json must decode as well.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <nlohmann/json.hpp>
#include <string>

#include "app/config.h"
#include "app/config_decoder.h"
#include "tests/temp_folder.h"

namespace filecourier {
namespace {

TEST(ConfigDocuments, ProgramGivesTheTablesVerdicts) {
  auto text = fixture::ReadFile(FILECOURIER_SOURCE_DIR "/tests/config_documents.json");
  ASSERT_TRUE(text) << text.error().text();
  const auto table = nlohmann::json::parse(*text, nullptr, false);
  ASSERT_TRUE(table.contains("documents")) << "tests/config_documents.json is not a table";
  fixture::TempFolder folder;
  size_t valid = 0, invalid = 0;
  for (const auto& row : table["documents"]) {
    const std::string document = row.at("document");
    appConfig config;
    Status decoded = LoadConfig(folder.Write("config.json", document), config);
    EXPECT_EQ(decoded.has_value(), row.at("valid").get<bool>())
        << document << (decoded ? "" : ": " + decoded.error().text());
    ++(decoded ? valid : invalid);
  }
  // Both verdicts are well represented, so neither can pass for the other.
  EXPECT_GE(valid, 10u);
  EXPECT_GE(invalid, 30u);
}

TEST(ConfigDocuments, ShippedExamplesDecode) {
  auto readme = fixture::ReadFile(FILECOURIER_SOURCE_DIR "/README.md");
  ASSERT_TRUE(readme) << readme.error().text();
  std::string example;
  ASSERT_TRUE(
      RE2::PartialMatch(*readme, "(?ms)^A complete example:\n\n```json\n(.*?)^```", &example))
      << "README.md: no complete example under \"Configuration\"";
  auto shipped = fixture::ReadFile(FILECOURIER_SOURCE_DIR "/examples/config.json");
  ASSERT_TRUE(shipped) << shipped.error().text();
  for (const std::string& document : {example, *shipped}) {
    appConfig config;
    Status decoded = DecodeConfig(document, config);
    EXPECT_TRUE(decoded) << document << ": " << decoded.error().text();
    EXPECT_EQ(config.SMTP.Host, "mail.example.com");
    EXPECT_EQ(config.SMTP.Port, 587);
    EXPECT_EQ(config.Files.SourceRegex, "\\.pdf$");
  }
}

}  // namespace
}  // namespace filecourier
