#include "pass/source_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "base/path.h"
#include "tests/app_fixture.h"

namespace filecourier {
namespace {

class SourceFolderTest : public PassFolderTest {};

// An entry of unknown type is inspected and taken as one of known type is.
TEST_F(SourceFolderTest, UnknownTypeListsAsTheKnownType) {
  Put("src/file", "f");
  ASSERT_EQ(symlink("file", At("src/link").c_str()), 0);
  ASSERT_EQ(symlink("gone", At("src/dangling").c_str()), 0);
  ASSERT_EQ(mkdir(At("src/folder").c_str(), 0755), 0);
  ASSERT_EQ(symlink("folder", At("src/folderlink").c_str()), 0);
  ASSERT_EQ(mkfifo(At("src/pipe").c_str(), 0644), 0);
  struct Case {
    const char* name;
    unsigned char type;  // as the file system gives it
    bool kept, link;
  } cases[] = {
      {"file", DT_REG, true, false},        {"link", DT_LNK, true, true},
      {"dangling", DT_LNK, true, true},     {"folder", DT_DIR, false, false},
      {"folderlink", DT_LNK, false, false}, {"pipe", DT_FIFO, false, false},
      {"vanished", DT_REG, true, false},  // a known type is trusted: opening it fails
  };
  UniqueFd folder(::open(At("src").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto known = ListedEntry(folder.get(), c.name, c.type);
    ASSERT_TRUE(known);
    EXPECT_EQ(known->has_value(), c.kept);
    auto unknown = ListedEntry(folder.get(), c.name, DT_UNKNOWN);
    ASSERT_TRUE(unknown);
    // Inspected, a vanished entry is left out.
    EXPECT_EQ(unknown->has_value(), c.kept && std::string(c.name) != "vanished");
    if (!*unknown) continue;
    EXPECT_EQ((*unknown)->link, c.link);
    EXPECT_EQ((*known)->link, c.link);
    struct stat own;
    ASSERT_EQ(lstat(At("src/" + std::string(c.name)).c_str(), &own), 0);
    // A link's own identity is listed; a regular file's is taken when opened.
    EXPECT_EQ((*unknown)->ino, c.link ? own.st_ino : 0);
    EXPECT_EQ((*known)->ino, (*unknown)->ino);
  }
}

// Opening checks that a file listed as regular is still no link and can be
// read without waiting, whatever replaced it since the listing.
TEST_F(SourceFolderTest, OpenChecksWhatReplacedAListedFile) {
  struct Case {
    const char* what;
    void (*replace)();
    const char* failure;  // "" when the file opens
  } cases[] = {
      {"nothing", [] {}, ""},
      {"another file",
       [] {
         Put("src/new", "new");
         ASSERT_EQ(rename(At("src/new").c_str(), At("src/a").c_str()), 0);
       },
       ""},
      {"a link",
       [] {
         Put("src/t", "t");
         ASSERT_EQ(unlink(At("src/a").c_str()), 0);
         ASSERT_EQ(symlink("t", At("src/a").c_str()), 0);
       },
       "it became a link after it was listed"},
      {"a named pipe",
       [] {
         ASSERT_EQ(unlink(At("src/a").c_str()), 0);
         ASSERT_EQ(mkfifo(At("src/a").c_str(), 0644), 0);
       },
       "not a regular file or folder"},
      {"nothing at all", [] { ASSERT_EQ(unlink(At("src/a").c_str()), 0); },
       "No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ResetFolder();
    Put("src/a", "a");
    auto folder = RealSourceFolder::Open(At("src"));
    ASSERT_TRUE(folder);
    auto listing = folder->List();
    ASSERT_TRUE(listing);
    ASSERT_EQ(listing->entries.size(), 1u);
    c.replace();
    FileIdentity identity{.ino = 1};
    auto file = folder->OpenFile(listing->entries[0], identity);
    EXPECT_EQ(file ? "" : file.error().text(), c.failure);
    if (!file) {
      EXPECT_EQ(identity, FileIdentity{.ino = 1});
      continue;
    }
    struct stat now;
    ASSERT_EQ(lstat(At("src/a").c_str(), &now), 0);
    EXPECT_EQ(identity.ino, now.st_ino);
    EXPECT_EQ(identity.size, now.st_size);
    EXPECT_EQ(&file->identity(), &identity);
    EXPECT_EQ(file->name(), At("src/a"));
  }
}

// A file is named by the folder's path, cleaned, and its name, as JoinPath
// names it.
TEST_F(SourceFolderTest, OpenedFileNames) {
  Put("src/a", "a");
  // Relative paths start in the source folder; the working folder is given
  // back, whatever fails.
  UniqueFd was(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(was.valid());
  struct Back {
    int fd;
    ~Back() { EXPECT_EQ(fchdir(fd), 0); }
  } back{was.get()};
  ASSERT_EQ(chdir(At("src").c_str()), 0);
  for (const std::string& folder : {At("src"), At("src/"), At("src/../src/."), std::string("."),
                                    std::string("../src"), std::string("./")}) {
    SCOPED_TRACE(folder);
    auto opened = RealSourceFolder::Open(folder);
    ASSERT_TRUE(opened);
    auto listing = opened->List();
    ASSERT_TRUE(listing);
    ASSERT_EQ(listing->entries.size(), 1u);
    FileIdentity identity;
    auto file = opened->OpenFile(listing->entries[0], identity);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->name(), JoinPath(folder, "a"));
  }
}

}  // namespace
}  // namespace filecourier
