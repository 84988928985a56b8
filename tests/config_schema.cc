/*
 * Asks a Python script for the schema's verdicts on a batch of configuration texts and compares
 * them with the program's. The texts and the verdicts travel as JSON arrays in a temporary folder,
 * matched by position.
 */
#include "tests/config_schema.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>

#include "tests/child_process.h"
#include "tests/temp_folder.h"

namespace filecourier::fixture {

Result<std::vector<std::string>> SchemaVerdicts(const std::vector<std::string>& documents) {
  auto folder = TempFolder::Create();
  if (!folder) return FailureOf(folder);
  // Bytes that are not UTF-8 reach the schema as U+FFFD, as the program
  // reads them.
  const nlohmann::json texts(documents);
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // script starts.
  std::ofstream(folder->Join("documents.json"), std::ios::binary)
      << texts.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  auto run = RunProgram({FILECOURIER_PYTHON, FILECOURIER_SOURCE_DIR "/tests/config_schema.py",
                         FILECOURIER_SOURCE_DIR, folder->Join("documents.json"),
                         folder->Join("verdicts.json")},
                        {}, std::chrono::seconds(120));
  if (!run) return FailureOf(run);
  if (run->status != 0) return Fail("config_schema.py failed: " + run->out);
  auto verdicts = ReadFile(folder->Join("verdicts.json"));
  if (!verdicts) return FailureOf(verdicts);
  const auto parsed = nlohmann::json::parse(*verdicts, nullptr, false);
  // Text that does not parse gives a discarded value, which is no array. The size check lets
  // callers index verdicts by document.
  if (!parsed.is_array() || parsed.size() != documents.size()) {
    return Fail("config_schema.py wrote no verdict for each document: " + *verdicts);
  }
  return parsed.get<std::vector<std::string>>();
}

void ExpectSchemaAgrees(const std::vector<SchemaCase>& cases) {
  std::vector<std::string> documents;
  for (const SchemaCase& c : cases) documents.push_back(c.document);
  auto verdicts = SchemaVerdicts(documents);
  ASSERT_TRUE(verdicts) << verdicts.error().text();
  for (size_t i = 0; i < cases.size(); ++i) {
    const SchemaCase& c = cases[i];
    const bool schema_accepts = (*verdicts)[i] == "accepted";
    // A blind case expects the opposite verdict: one that the program refuses must be accepted by
    // the schema, or its reason is stale.
    const bool expected = c.blind ? !c.accepted : c.accepted;
    if (schema_accepts == expected) continue;
    ADD_FAILURE() << "the schema says " << (*verdicts)[i] << ", the program "
        << (c.accepted ? "accepts" : "refuses")
        << (c.blind ? std::string(", and the schema cannot tell: ") + c.blind : "") << ": "
        << c.document.substr(0, 200);
  }
}

}  // namespace filecourier::fixture
