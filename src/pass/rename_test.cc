/*
 * Puts both renames through one table of targets, each case in a reset folder, and compares the
 * error text and the whole tree.
 */
#include "pass/rename.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/app_fixture.h"

namespace filecourier {
namespace {

class RenameTest : public PassFolderTest {};

// The atomic form and the checked fallback keep every existing target.
TEST_F(RenameTest, NeverReplaces) {
  // The dangling link tells a check of the entry itself from one that follows it: following would
  // find nothing and let the rename replace the link.
  struct Case {
    const char* what;
    void (*setup)();
    bool ok;
    const char* tree;
  } cases[] = {
      {"free target", [] {}, true, "src/\nsrc/b=a\n"},
      {"file", [] { Put("src/b", "b"); }, false, "src/\nsrc/a=a\nsrc/b=b\n"},
      {"dangling link", [] { ASSERT_EQ(symlink("gone", At("src/b").c_str()), 0); }, false,
       "src/\nsrc/a=a\nsrc/b -> gone\n"},
  };
  for (auto rename : {RenameAtNoReplace, RenameAtAfterCheck}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      ResetFolder();
      Put("src/a", "a");
      // A failed ASSERT in here leaves only the lambda, so the rename below still runs.
      c.setup();
      UniqueFd folder(::open(At("src").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      Status renamed = rename(folder.get(), "a", folder.get(), "b");
      EXPECT_EQ(renamed ? "" : renamed.error().text(), c.ok ? "" : "File exists");
      EXPECT_EQ(Tree(), c.tree);
    }
  }
}

}  // namespace
}  // namespace filecourier
