// The verdicts of examples/config.schema.json, asked through
// tests/config_schema.py, beside the program's own: the tests of the
// configuration feed their tables to both, so that the schema refuses what
// the program refuses wherever it can tell.
#ifndef FILECOURIER_TESTS_CONFIG_SCHEMA_H_
#define FILECOURIER_TESTS_CONFIG_SCHEMA_H_

#include <string>
#include <vector>

#include "base/error.h"

namespace filecourier::fixture {

// Returns the schema's verdict on each of `documents` (configuration texts),
// in order: "accepted", "refused", or "unreadable" when no JSON value can be
// read from the start of the text. One run of Python for them all.
Result<std::vector<std::string>> SchemaVerdicts(const std::vector<std::string>& documents);

// A configuration text and the program's verdict on it.
struct SchemaCase {
  std::string document;
  bool accepted = false;  // by the program
  // Why the schema cannot give the program's verdict (it does not see how a
  // number was written, say); null when it can.
  const char* blind = nullptr;
};

// Adds a test failure for each case where the schema does not agree with the
// program, or agrees although `blind` says it cannot (a stale reason). An
// unreadable text counts as refused.
void ExpectSchemaAgrees(const std::vector<SchemaCase>& cases);

// Why the schema cannot give the program's verdict, in the words the
// README's list uses.
inline constexpr char kSchemaSeesNoSpelling[] =
    "JSON Schema sees the number, not how it was written";
inline constexpr char kSchemaSeesNoSystem[] =
    "the program checks this against the system or RE2 at start, not the file's shape";

}  // namespace filecourier::fixture

#endif  // FILECOURIER_TESTS_CONFIG_SCHEMA_H_
