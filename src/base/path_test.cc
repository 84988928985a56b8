/*
 * Runs tables of paths through JoinPath and FolderOf and compares the resulting text; no file
 * needs to exist. CleanPath is tested through JoinPath.
 */
#include "base/path.h"

#include <gtest/gtest.h>

namespace filecourier {
namespace {

// The rooted and relative rows differ in the surplus "..": "/a/b/../../.." with "c" gives "/c",
// while "a/b/../../.." with "c" gives "../c".
TEST(JoinPath, JoinsAndCleans) {
  struct Case {
    const char* folder;
    const char* name;
    const char* want;
  } cases[] = {
      {"src", "a.txt", "src/a.txt"},
      {"src/", "a.txt", "src/a.txt"},
      {"/var//spool///", "a.txt", "/var/spool/a.txt"},
      {"./src/.", "./a.txt", "src/a.txt"},
      {"/", "a.txt", "/a.txt"},
      {"/", "", "/"},
      {"/..", "a.txt", "/a.txt"},
      {"/a/b/../../..", "c", "/c"},
      {"../up", "a.txt", "../up/a.txt"},
      {"a/b/../../..", "c", "../c"},
      {"../..", "..", "../../.."},
      {"src", "../out/a.txt", "out/a.txt"},
      {"src", "..", "."},
      {"src", "", "src"},  // an empty rename template names the folder
      {"src/", "sent/", "src/sent"},
      {"", "a.txt", "a.txt"},
      {"", "", ""},
      {".", ".", "."},
  };
  for (const auto& c : cases) {
    // The rows have no names, so a failure prints both inputs.
    EXPECT_EQ(JoinPath(c.folder, c.name), c.want) << c.folder << " + " << c.name;
  }
}

// In "/journal" the last slash is the first character, so the root itself is the folder.
TEST(FolderOf, NamesTheFolderAsWritten) {
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {
      {"journal", "."},
      {"/journal", "/"},
      {"/var/lib/journal", "/var/lib"},
      {"state/journal", "state"},
      {"../journal", ".."},
      {"a//b", "a/"},  // as written: the folder is not cleaned
      {"", "."},
  };
  for (const auto& c : cases) EXPECT_EQ(FolderOf(c.path), c.want) << c.path;
}

}  // namespace
}  // namespace filecourier
