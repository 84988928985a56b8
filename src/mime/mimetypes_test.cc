/*
 * Checks the extension table through Load and Lookup, first with the built-in entries alone and
 * then with files written to a temporary folder. Each test loads one table and runs a list of
 * extensions against it, where an empty type means that Lookup found nothing. The second test puts
 * one odd line per rule into a single file, so a line that is refused must also leave its
 * neighbours intact.
 */
#include "mime/mimetypes.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/temp_folder.h"

namespace filecourier::mime {
namespace {

// ".PDF" and ".Jpg" have no exact entry and are found through their lower-cased form. ".jpeg"
// shows that a related spelling is not inferred from ".jpg".
TEST(MediaTypesTest, BuiltInEntriesAlone) {
  MediaTypes table = MediaTypes::Load({});
  const struct {
    const char* extension;
    const char* type;
  } cases[] = {
      {".pdf", "application/pdf"},
      {".PDF", "application/pdf"},
      {".Jpg", "image/jpeg"},
      {".html", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".jpeg", ""},
      {".", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(table.Lookup(c.extension), c.type) << c.extension;
}

TEST(MediaTypesTest, SystemFilesInOrder) {
  fixture::TempFolder dir;
  // The string is split after \x01 because a hexadecimal escape takes every hex digit that
  // follows, and the "b" would become part of it. The last line has no LF and has blanks at both
  // ends, so it tests the text left over at the end of the file and the trimming of fields.
  std::string first = dir.Write("mime.types",
                                "# comment\tcss\n"
                                "text/plain txt text\r\n"
                                "text/X-Markdown md\n"
                                "Text/Rich rtx\n"
                                "text/csv;charset=latin1 csv\n"
                                "application/x-foo foo #bar baz\n"
                                "image/x-single\n"
                                "bad/type/x qq\n"
                                "bad@type qa\n"
                                "application/x-q;name=\"a;b\" qx\n"
                                "application/x-open;name=\"ab qo\n"
                                "application/x-ctl;name=\"a\x01"
                                "b\" qc\n"
                                "application/x-del;name=\"a\\\x7f\" qd\n"
                                "application/x-8bit;name=\"\xc3\xa4\" q8\n"
                                "application/x-pair;name=\"a\\\"b\" qp\n"
                                "image/x-gif gif\n"
                                "application/x-upper UPX\n"
                                "application/x-lower upx\n"
                                "application/x-umlaut \xc3\x84X\n"
                                "application/x-long " +
                                    std::string(70000, 'L') +
                                    "\n"
                                    "application/x-after-long after\n"
                                    "  application/x-last\tlast   ");
  std::string second = dir.Write("apache2", "text/x-override txt\n");
  // The missing path stands between the two real ones, so the override in the second file is seen
  // only if a failed open does not end the loading.
  const std::string missing = dir.path() + "/missing";
  // These are views into the three strings above, which must stay alive until Load returns.
  const std::string_view paths[] = {first, missing, second};
  MediaTypes table = MediaTypes::Load(paths);
  // The rows follow the lines of the first file except where a later entry matters: ".txt" comes
  // from the second file, and ".pdf" is still the built-in one. ".Upx" matches neither spelling
  // exactly and gets the type of "upx", the later of the two lines. ".after" proves that reading
  // resumes after the line of 70019 bytes.
  const struct {
    std::string extension;
    const char* type;
  } cases[] = {
      {".txt", "text/x-override; charset=utf-8"},  // a later file wins
      {".text", "text/plain; charset=utf-8"},
      {".md", "text/x-markdown; charset=utf-8"},
      {".rtx", "Text/Rich"},
      {".csv", "text/csv;charset=latin1"},
      {".foo", "application/x-foo"},
      {".bar", ""},
      {".baz", ""},
      {".css", "text/css; charset=utf-8"},  // commented line passed over
      {".qq", ""},
      {".qa", ""},
      {".qx", "application/x-q;name=\"a;b\""},
      {".qo", ""},
      // A quoted parameter holds printable ASCII only: the type goes into a
      // header line.
      {".qc", ""},
      {".qd", ""},
      {".q8", ""},
      {".qp", "application/x-pair;name=\"a\\\"b\""},
      {".gif", "image/x-gif"},  // a file replaces a built-in entry
      {".UPX", "application/x-upper"},
      {".upx", "application/x-lower"},
      {".Upx", "application/x-lower"},
      {".\xc3\x84X", "application/x-umlaut"},
      {".\xc3\xa4x", "application/x-umlaut"},  // full Unicode lower-casing
      {"." + std::string(70000, 'L'), ""},     // a line over 64 KiB is passed over
      {".after", "application/x-after-long"},
      {".last", "application/x-last"},
      {".pdf", "application/pdf"},
  };
  // One extension has 70001 characters, so the failure message shows at most the first 40.
  for (const auto& c : cases)
    EXPECT_EQ(table.Lookup(c.extension), c.type) << c.extension.substr(0, 40);
}

}  // namespace
}  // namespace filecourier::mime
