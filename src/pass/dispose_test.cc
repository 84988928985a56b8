/*
 * Checks what becomes of source files once they have been sent: deleted, renamed, moved or left,
 * judged by the exact log text and the resulting tree. The tests set up files, record their
 * identities as a pass does, choose the settings and run the disposal. Two of them use a folder in
 * memory, where mounts, failing copies and changes between sending and disposal can be staged; the
 * others work on real folders, so that links, modes and system errors count. Order matters: an
 * identity must be taken before the staged change, and the disposal comes after both. Expected
 * names rest on a fixed clock, 2024-03-05 07:08:09.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "app/app.h"
#include "pass/dispose.h"
#include "tests/app_fixture.h"
#include "tests/memory_folder.h"

namespace filecourier {
namespace {

// Adds to the fixture the step from plain file names to a disposal. The helpers act on the real
// "src" folder; the tests with a folder in memory build their SentFile themselves.
class DisposeTest : public PassFolderTest {
 protected:
  // Returns `names` of "src" as a pass hands them over: each entry's status
  // and its file's as of now (all zero for a missing one).
  static std::vector<SentFile> SentFiles(const std::vector<std::string>& names) {
    // The entries are built from pointers into `names`, which the caller keeps alive until the
    // disposal has ended.
    std::vector<SentFile> sent;
    for (const std::string& name : names) {
      // Both structs start zeroed because the results of the two calls are ignored. lstat
      // describes the entry itself and stat the file it leads to, so the two identities differ for
      // a link and agree for a regular file.
      struct stat listed {
      }, opened{};
      (void)lstat(At("src/" + name).c_str(), &listed);
      (void)stat(At("src/" + name).c_str(), &opened);
      sent.push_back({name.c_str(), FileIdentity::Of(listed), FileIdentity::Of(opened)});
    }
    return sent;
  }

  // Disposes of `sent` in "src", opened as a pass opens it.
  void DisposeSent(const std::vector<SentFile>& sent) {
    auto folder = RealSourceFolder::Open(At("src"));
    // A failed ASSERT returns from this helper only, not from the test, which then goes on to its
    // own expectations about the log and the tree.
    ASSERT_TRUE(folder) << folder.error().text();
    app.disposeSourceFiles(*folder, sent);
  }
  // The identities are taken right before the disposal, so nothing changes in between. Tests that
  // use this exercise the steps themselves, not the checks for a changed entry.
  void dispose(const std::vector<std::string>& names) { DisposeSent(SentFiles(names)); }
};

// The checks before each step, on a folder in memory: what happened to an
// entry between its sending and its disposal decides what is done with it.
TEST_F(DisposeTest, DecisionsAfterTheSend) {
  using fixture::MemoryFolder;
  // `meanwhile` stands for what others do to the folder between the sending and the disposal.
  // `lines` is the whole log and `tree` the whole folder afterwards, so an extra message or a
  // stray entry fails the case too.
  struct Case {
    const char* what;
    const char* file;  // the one sent
    bool del, rename, move;
    void (*meanwhile)(MemoryFolder&);
    const char* lines;
    const char* tree;
  } cases[] = {
      {"untouched, moved into a new folder", "a.txt", false, false, true, [](MemoryFolder&) {},
       "[debug] main.app.run: Moving source file \"a.txt\" to destination \"out/2024\"\n",
       "l.txt -> t.txt\nout/2024/\nout/2024/a.txt\nt.txt\n"},
      {"replaced", "a.txt", true, false, false,
       [](MemoryFolder& f) {
         // Erasing and adding again gives the same name a new identity. A check by name alone
         // would delete a file that was never sent.
         f.Erase("a.txt");
         f.AddFile("a.txt");
       },
       "[warning] Leaving source file \"a.txt\": its entry was replaced after it was listed\n",
       "a.txt\nl.txt -> t.txt\nt.txt\n"},
      {"replaced before a move: no folder is made for it", "a.txt", false, false, true,
       [](MemoryFolder& f) {
         f.Erase("a.txt");
         f.AddFile("a.txt");
       },
       "[warning] Leaving source file \"a.txt\": its entry was replaced after it was listed\n",
       "a.txt\nl.txt -> t.txt\nt.txt\n"},
      {"written to", "a.txt", true, false, false, [](MemoryFolder& f) { f.Append("a.txt"); },
       "[warning] Leaving source file \"a.txt\": it changed after it was sent\n",
       "a.txt\nl.txt -> t.txt\nt.txt\n"},
      {"a link led elsewhere", "l.txt", false, true, false,
       [](MemoryFolder& f) {
         // Now both the link and the file it leads to differ from what was sent. The warning
         // speaks of the entry, so the entry is judged before its target.
         f.Erase("l.txt");
         f.AddLink("l.txt", "a.txt");
       },
       "[warning] Leaving source file \"l.txt\": its entry was replaced after it was listed\n",
       "a.txt\nl.txt -> a.txt\nt.txt\n"},
      {"a link's target replaced", "l.txt", false, true, false,
       [](MemoryFolder& f) {
         // The link is untouched here, so the check of the entry passes and only the identity of
         // the file behind it shows the change. The tree looks as it did at the start; the warning
         // alone tells the cases apart.
         f.Erase("t.txt");
         f.AddFile("t.txt");
       },
       "[warning] Leaving source file \"l.txt\": it leads to another file than the one that was "
       "sent\n",
       "a.txt\nl.txt -> t.txt\nt.txt\n"},
      {"gone", "a.txt", true, false, false, [](MemoryFolder& f) { f.Erase("a.txt"); },
       "[debug] main.app.run: Deleting source file \"a.txt\": No such file or directory\n"
       "[warning] Error deleting source file \"a.txt\"\n",
       "l.txt -> t.txt\nt.txt\n"},
      // A move to another mount copies, and removes the source only once
      // the copy is whole and the entry is still the one sent.
      {"another mount", "a.txt", false, false, true,
       [](MemoryFolder& f) { f.AddMount("out/2024"); },
       "[debug] main.app.run: Moving source file \"a.txt\" to destination \"out/2024\"\n",
       "l.txt -> t.txt\nout/2024/\nout/2024/a.txt\nt.txt\n"},
      {"another mount, a link", "l.txt", false, false, true,
       [](MemoryFolder& f) { f.AddMount("out/2024"); },
       "[debug] main.app.run: Moving source file \"l.txt\" to destination \"out/2024\"\n",
       "a.txt\nout/2024/\nout/2024/l.txt -> t.txt\nt.txt\n"},
      {"another mount, the copy fails", "a.txt", false, false, true,
       [](MemoryFolder& f) {
         // The mount makes the move a copy, which then fails. The destination folder stays, but no
         // partial copy may remain in it, and the source is kept.
         f.AddMount("out/2024");
         f.copy_failure = "write: No space left on device";
       },
       "[debug] main.app.run: Moving source file \"a.txt\" to destination \"out/2024\": write: No "
       "space left on device\n"
       "[warning] Error moving source file \"a.txt\"\n",
       "a.txt\nl.txt -> t.txt\nout/2024/\nt.txt\n"},
      {"another mount, written to once copied", "a.txt", false, false, true,
       [](MemoryFolder& f) {
         // The source grows while it is being copied, so the copy may lack what was added. The
         // copy is taken away and the source stays, as the empty "out/2024/" in the tree shows.
         f.AddMount("out/2024");
         f.during_copy = [](MemoryFolder& g) { g.Append("a.txt"); };
       },
       "[debug] main.app.run: Moving source file \"a.txt\" to destination \"out/2024\": it "
       "changed after it was sent\n"
       "[warning] Error moving source file \"a.txt\"\n",
       "a.txt\nl.txt -> t.txt\nout/2024/\nt.txt\n"},
      {"another mount, the source cannot be removed", "a.txt", false, false, true,
       [](MemoryFolder& f) {
         // The copy succeeds but the source refuses to go. Keeping both would leave the file in
         // two places, so the copy is removed and the move counts as failed.
         f.AddMount("out/2024");
         f.stuck.insert("a.txt");
       },
       "[debug] main.app.run: Moving source file \"a.txt\" to destination \"out/2024\": Device "
       "or resource busy\n"
       "[warning] Error moving source file \"a.txt\"\n",
       "a.txt\nl.txt -> t.txt\nout/2024/\nt.txt\n"},
      // Removing the copy too would lose the file.
      {"another mount, the source went once copied", "a.txt", false, false, true,
       [](MemoryFolder& f) {
         // Unlike the cases above, the copy stays although the move is logged as an error:
         // "out/2024/a.txt" is in the expected tree and "a.txt" is not.
         f.AddMount("out/2024");
         f.during_copy = [](MemoryFolder& g) { g.Erase("a.txt"); };
       },
       "[debug] main.app.run: Moving source file \"a.txt\" to destination \"out/2024\": No such "
       "file or directory\n"
       "[warning] Error moving source file \"a.txt\"\n",
       "l.txt -> t.txt\nout/2024/\nout/2024/a.txt\nt.txt\n"},
      {"new name taken", "a.txt", false, true, false,
       [](MemoryFolder& f) { f.AddFile("a-sent.txt"); },
       "[debug] main.app.run: Renaming source file \"a.txt\" to \"a-sent.txt\": File exists\n"
       "[warning] Error moving source file \"a.txt\"\n",
       "a-sent.txt\na.txt\nl.txt -> t.txt\nt.txt\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The log is compared as a whole, so lines of the case before must not remain in it.
    ClearLog();
    MemoryFolder folder;
    // Every case starts from two files and a link to the second, "l.txt -> t.txt"; the entries not
    // sent must come through as `meanwhile` left them.
    folder.AddFile("a.txt");
    folder.AddFile("t.txt");
    folder.AddLink("l.txt", "t.txt");
    // With false, Inspect describes the entry itself, with true the file it leads to. The double
    // dereference needs both the call to succeed and the entry to exist, which holds because all
    // three were just added.
    SentFile sent{c.file, FileIdentity::Of(**folder.Inspect(c.file, false)),
                  FileIdentity::Of(**folder.Inspect(c.file, true))};
    // Must stay between the recording above and the disposal below: any earlier, the change would
    // be part of the recorded identity and go unnoticed.
    c.meanwhile(folder);
    // All three switches are written in each round, since `app` keeps the values of the case
    // before.
    app.config.Files.DeleteSourceFiles = c.del;
    app.config.Files.RenameSourceFiles = c.rename;
    app.config.Files.MoveSourceFiles = c.move;
    // Set even where renaming is off: the plain moves still end in "out/2024/a.txt", so the
    // template counts only together with its switch.
    app.config.Files.Rename = "{orig_filename}-sent{orig_fileext}";
    app.config.Files.Destination = "out/{year}";
    app.disposeSourceFiles(folder, std::span(&sent, 1));
    EXPECT_EQ(Lines(), c.lines);
    // This tree shows names and link targets but no contents, so in the case "written to" only the
    // log reveals the change.
    EXPECT_EQ(folder.Tree(), c.tree);
  }
}

// A dry run tells what each setting would do and touches nothing; it
// counts as left behind only what a real pass would leave without trying.
TEST_F(DisposeTest, DryRunTellsAndTouchesNothing) {
  using fixture::MemoryFolder;
  const struct {
    // With all three set, deletion wins and the other two are not mentioned. With none set the
    // file stays by design, which still counts as disposed of.
    bool del, rename, move;
    std::string rename_template;
    bool written_to;  // since it was sent
    std::string line;
    // The expected result of Dispose. The template "{orig_fileext}/{orig_filename}" turns "a.txt"
    // into ".txt/a", which holds a slash, so a real pass would leave the file and the result is
    // false.
    bool disposed;
  } cases[] = {
      {false, false, false, "", false,
       "[info] Dry run: source file \"a.txt\" would stay in place: no disposal is configured\n",
       true},
      {true, true, true, "", false, "[info] Dry run: source file \"a.txt\" would be deleted\n", true},
      {false, true, false, "{orig_filename}-sent{orig_fileext}", false,
       "[info] Dry run: source file \"a.txt\" would be renamed to \"a-sent.txt\"\n", true},
      {false, false, true, "", false,
       "[info] Dry run: source file \"a.txt\" would be moved to \"out/2024\"\n", true},
      {false, true, true, "{orig_filename}-sent{orig_fileext}", false,
       "[info] Dry run: source file \"a.txt\" would be moved to \"out/2024\" and renamed to "
       "\"a-sent.txt\"\n",
       true},
      {false, true, false, "{orig_fileext}/{orig_filename}", false,
       "[warning] Leaving source file \"a.txt\": the new name \".txt/a\" is not one name in the "
       "folder\n",
       false},
      {true, false, false, "", true,
       "[warning] Leaving source file \"a.txt\": it changed after it was sent\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    ClearLog();
    MemoryFolder folder;
    folder.AddFile("a.txt");
    const SentFile sent{"a.txt", FileIdentity::Of(**folder.Inspect("a.txt", false)),
                        FileIdentity::Of(**folder.Inspect("a.txt", true))};
    // Comes after the identity was recorded, so the dry run meets the same mismatch as a real
    // disposal and gives the same warning.
    if (c.written_to) folder.Append("a.txt");
    // Taken after the append, so that the comparison at the end covers what the disposal did and
    // not the staging.
    const std::string before = folder.Tree();
    // A copy, so that the settings of `app` stay as they are.
    Files files = app.config.Files;
    files.DeleteSourceFiles = c.del;
    files.RenameSourceFiles = c.rename;
    files.MoveSourceFiles = c.move;
    files.Rename = c.rename_template;
    files.Destination = "out/{year}";
    // The Disposer is built directly because its result is checked here; the last argument asks
    // for the dry run. The unchanged tree also shows that "out/2024" is not made.
    EXPECT_EQ(Disposer(files, app.log, app.now, true).Dispose(folder, std::span(&sent, 1)),
              c.disposed);
    EXPECT_EQ(Lines(), c.line);
    EXPECT_EQ(folder.Tree(), before);
  }
}

// Fixes which switch wins: deletion over both others, while moving and renaming combine into one
// step. With {false, true, true}, "src/a.txt" goes straight to "out/a-sent.txt" under a single log
// line. With no switch set, nothing is done and nothing logged.
TEST_F(DisposeTest, ActionTable) {
  struct Case {
    bool del, rename, move;
    const char* lines;
    const char* tree;
  } cases[] = {
      {true, true, true,
       "[debug] main.app.run: Deleting source file \"a.txt\"\n"
       "[debug] main.app.run: Deleting source file \"b.txt\"\n",
       "src/\n"},
      {true, false, false,
       "[debug] main.app.run: Deleting source file \"a.txt\"\n"
       "[debug] main.app.run: Deleting source file \"b.txt\"\n",
       "src/\n"},
      {false, true, false,
       "[debug] main.app.run: Renaming source file \"a.txt\" to \"a-sent.txt\"\n"
       "[debug] main.app.run: Renaming source file \"b.txt\" to \"b-sent.txt\"\n",
       "src/\nsrc/a-sent.txt=a\nsrc/b-sent.txt=b\n"},
      {false, true, true,
       "[debug] main.app.run: Moving source file \"a.txt\" to destination \"$TMP/out\", renaming to "
       "\"a-sent.txt\"\n"
       "[debug] main.app.run: Moving source file \"b.txt\" to destination \"$TMP/out\", renaming to "
       "\"b-sent.txt\"\n",
       "out/\nout/a-sent.txt=a\nout/b-sent.txt=b\nsrc/\n"},
      {false, false, true,
       "[debug] main.app.run: Moving source file \"a.txt\" to destination \"$TMP/out\"\n"
       "[debug] main.app.run: Moving source file \"b.txt\" to destination \"$TMP/out\"\n",
       "out/\nout/a.txt=a\nout/b.txt=b\nsrc/\n"},
      {false, false, false, "", "src/\nsrc/a.txt=a\nsrc/b.txt=b\n"},
  };
  for (const auto& c : cases) {
    // GoogleTest writes a bool in a Message as a word, so the trace for {false, true, true} reads
    // "falsetruetrue".
    SCOPED_TRACE(testing::Message() << c.del << c.rename << c.move);
    // The case before has removed or moved the files and may have left an "out" folder, which
    // would show up in this case's tree.
    ResetFolder();
    // Each file holds its own letter, so the tree shows which file ended under which name.
    Put("src/a.txt", "a");
    Put("src/b.txt", "b");
    app.config.Files.DeleteSourceFiles = c.del;
    app.config.Files.RenameSourceFiles = c.rename;
    app.config.Files.MoveSourceFiles = c.move;
    app.config.Files.Rename = "{orig_filename}-sent{orig_fileext}";
    // The folder does not exist yet. It appears in the expected tree only where a file is moved,
    // so it is made on demand, and the second file finds it already there.
    app.config.Files.Destination = At("out");
    dispose({"a.txt", "b.txt"});
    EXPECT_EQ(Lines(), c.lines);
    EXPECT_EQ(Tree(), c.tree);
  }
}

// The extension starts at the last dot: "archive.tar.gz" splits into "archive.tar" and ".gz",
// ".profile" into an empty name and ".profile", and "noext" has no extension. Text put in is not
// searched again, so a file called "{year}.txt" keeps its braces, and unknown or differently cased
// placeholders stay as written.
TEST_F(DisposeTest, NewNames) {
  struct Case {
    const char* rename;
    const char* name;
    const char* want;
  } cases[] = {
      {"{year}-{month}-{day}_{orig_filename}{orig_fileext}", "report.pdf", "2024-03-05_report.pdf"},
      {"{orig_filename}-sent{orig_fileext}", "archive.tar.gz", "archive.tar-sent.gz"},
      {"{orig_filename}-sent{orig_fileext}", ".profile", "-sent.profile"},
      {"{orig_filename}-sent{orig_fileext}", "noext", "noext-sent"},
      {"{orig_filename}-sent{orig_fileext}", "name.", "name-sent."},
      {"{orig_filename}{orig_fileext}-{hour}.{minute}.{second}", "a.txt", "a.txt-07.08.09"},
      {"{orig_filename}-x{orig_fileext}", "{year}.txt", "{year}-x.txt"},
      {"{date}_{YEAR}_{Orig_filename}{orig_fileext}", "d.txt", "{date}_{YEAR}_{Orig_filename}.txt"},
  };
  app.config.Files.RenameSourceFiles = true;
  for (const auto& c : cases) {
    ResetFolder();
    Put(std::string("src/") + c.name, "x");
    app.config.Files.Rename = c.rename;
    dispose({c.name});
    EXPECT_EQ(Lines(), text::Sprintf("[debug] main.app.run: Renaming source file %q to %q\n",
                                     c.name, c.want));
    // The tree must hold exactly one file with the old content, so the old name is gone and no
    // second copy exists.
    EXPECT_EQ(Tree(), std::string("src/\nsrc/") + c.want + "=x\n");
  }
}

TEST_F(DisposeTest, ReadsTheClockOnce) {
  int reads = 0;
  // Each reading is a second later than the one before, the first being the fixed time itself.
  // Were the clock read again for the second file, its name would end in "07.08.10" and the two
  // files of one mail would carry different times.
  app.now = [&reads] { return FixedTime() + reads++; };
  Put("src/a.txt", "a");
  Put("src/b.txt", "b");
  app.config.Files.RenameSourceFiles = true;
  app.config.Files.Rename = "{orig_filename}-{hour}.{minute}.{second}{orig_fileext}";
  dispose({"a.txt", "b.txt"});
  EXPECT_EQ(reads, 1);
  EXPECT_EQ(Tree(), "src/\nsrc/a-07.08.09.txt=a\nsrc/b-07.08.09.txt=b\n");
}

TEST_F(DisposeTest, MakesTheDestinationWithItsParents) {
  struct Case {
    // The new folders get 0750 less the umask: 0750 & ~0 is 0750, and 0750 & ~077 is 0700.
    mode_t umask;
    mode_t mode;
  } cases[] = {{0, 0750}, {077, 0700}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.umask);
    ResetFolder();
    Put("src/a.txt", "a");
    Put("src/b.txt", "b");
    // One parent exists beforehand, so the walk has to start making folders below it, at
    // "out/2024".
    ASSERT_EQ(mkdir(At("out").c_str(), 0755), 0);
    app.config.Files.MoveSourceFiles = true;
    // Name placeholders mean nothing in the folder.
    app.config.Files.Destination = At("out/{year}/{month}/{orig_filename}");
    // The umask belongs to the whole process, so it is changed around the disposal only and put
    // back before the checks. A failed ASSERT inside the helper does not skip the line that
    // restores it.
    mode_t old = umask(c.umask);
    dispose({"a.txt", "b.txt"});
    umask(old);

    EXPECT_EQ(Lines(),
              "[debug] main.app.run: Moving source file \"a.txt\" to destination "
              "\"$TMP/out/2024/03/{orig_filename}\"\n"
              "[debug] main.app.run: Moving source file \"b.txt\" to destination "
              "\"$TMP/out/2024/03/{orig_filename}\"\n");
    EXPECT_EQ(Tree(),
              "out/\nout/2024/\nout/2024/03/\nout/2024/03/{orig_filename}/\n"
              "out/2024/03/{orig_filename}/a.txt=a\nout/2024/03/{orig_filename}/b.txt=b\nsrc/\n");
    // "out" is not in the list because the test made it itself, with other bits.
    for (const char* folder : {"out/2024", "out/2024/03", "out/2024/03/{orig_filename}"}) {
      struct stat st;
      ASSERT_EQ(stat(At(folder).c_str(), &st), 0);
      // The mask takes in the set-id and sticky bits as well, so one of those set by surprise
      // fails the check too.
      EXPECT_EQ(st.st_mode & 07777, c.mode) << folder;
    }
  }
}

// Each failure leaves its file in place and the next file goes on.
TEST_F(DisposeTest, FailuresLeaveTheFile) {
  // Three files go through each case, so the log shows whether the loop went on after a failure.
  // When the destination cannot be made, the attempt and its warning are repeated for each file.
  struct Case {
    const char* what;
    bool del, rename, move;
    // A template without placeholders, such as "fixed.txt", gives every file the same new name:
    // the first takes it, and the later ones must fail with "File exists" and not replace it.
    const char* rename_to;
    const char* destination;
    // A plain function pointer, so its lambdas can capture nothing; nullptr means that no
    // preparation is needed.
    void (*setup)();
    const char* lines;
    const char* tree;
  } cases[] = {
      {"empty destination", false, false, true, "", "", nullptr,
       "[warning] Error creating folder \"\"\n"
       "[warning] Error creating folder \"\"\n"
       "[warning] Error creating folder \"\"\n",
       "src/\nsrc/a.txt=a\nsrc/b.txt=b\nsrc/c.txt=c\n"},
      {"destination is a file", false, true, true, "{orig_filename}", "out/{year}",
       [] {
         ASSERT_EQ(mkdir(At("out").c_str(), 0755), 0);
         Put("out/2024", "file");
       },
       "[warning] Error creating folder \"$TMP/out/2024\"\n"
       "[warning] Error creating folder \"$TMP/out/2024\"\n"
       "[warning] Error creating folder \"$TMP/out/2024\"\n",
       "out/\nout/2024=file\nsrc/\nsrc/a.txt=a\nsrc/b.txt=b\nsrc/c.txt=c\n"},
      {"a file on the way", false, false, true, "", "out/sub", [] { Put("out", "file"); },
       "[warning] Error creating folder \"$TMP/out/sub\"\n"
       "[warning] Error creating folder \"$TMP/out/sub\"\n"
       "[warning] Error creating folder \"$TMP/out/sub\"\n",
       "out=file\nsrc/\nsrc/a.txt=a\nsrc/b.txt=b\nsrc/c.txt=c\n"},
      {"empty rename", false, true, false, "", "", nullptr,
       "[warning] Leaving source file \"a.txt\": the new name \"\" is not one name in the folder\n"
       "[warning] Leaving source file \"b.txt\": the new name \"\" is not one name in the folder\n"
       "[warning] Leaving source file \"c.txt\": the new name \"\" is not one name in the folder\n",
       "src/\nsrc/a.txt=a\nsrc/b.txt=b\nsrc/c.txt=c\n"},
      {"the first target exists", false, false, true, "", "out",
       [] {
         ASSERT_EQ(mkdir(At("out").c_str(), 0755), 0);
         // The old content must survive: the tree expects "out/a.txt=old" beside the unmoved
         // "src/a.txt=a".
         Put("out/a.txt", "old");
       },
       "[debug] main.app.run: Moving source file \"a.txt\" to destination \"$TMP/out\": File exists\n"
       "[warning] Error moving source file \"a.txt\"\n"
       "[debug] main.app.run: Moving source file \"b.txt\" to destination \"$TMP/out\"\n"
       "[debug] main.app.run: Moving source file \"c.txt\" to destination \"$TMP/out\"\n",
       "out/\nout/a.txt=old\nout/b.txt=b\nout/c.txt=c\nsrc/\nsrc/a.txt=a\n"},
      {"the first target is a dangling link", false, true, true, "{orig_filename}", "out",
       [] {
         ASSERT_EQ(mkdir(At("out").c_str(), 0755), 0);
         // A link that leads nowhere still takes its name. A test that followed the link would
         // find nothing there and call the name free.
         ASSERT_EQ(symlink("gone", At("out/a").c_str()), 0);
       },
       "[debug] main.app.run: Moving source file \"a.txt\" to destination \"$TMP/out\", renaming to "
       "\"a\": File exists\n"
       "[warning] Error moving source file \"a.txt\"\n"
       "[debug] main.app.run: Moving source file \"b.txt\" to destination \"$TMP/out\", renaming to "
       "\"b\"\n"
       "[debug] main.app.run: Moving source file \"c.txt\" to destination \"$TMP/out\", renaming to "
       "\"c\"\n",
       "out/\nout/a -> gone\nout/b=b\nout/c=c\nsrc/\nsrc/a.txt=a\n"},
      {"one name for all", false, true, false, "fixed.txt", "", nullptr,
       "[debug] main.app.run: Renaming source file \"a.txt\" to \"fixed.txt\"\n"
       "[debug] main.app.run: Renaming source file \"b.txt\" to \"fixed.txt\": File exists\n"
       "[warning] Error moving source file \"b.txt\"\n"
       "[debug] main.app.run: Renaming source file \"c.txt\" to \"fixed.txt\": File exists\n"
       "[warning] Error moving source file \"c.txt\"\n",
       "src/\nsrc/b.txt=b\nsrc/c.txt=c\nsrc/fixed.txt=a\n"},
      {"the first file vanished", true, false, false, "", "",
       [] { unlink(At("src/a.txt").c_str()); },
       "[debug] main.app.run: Deleting source file \"a.txt\": No such file or directory\n"
       "[warning] Error deleting source file \"a.txt\"\n"
       "[debug] main.app.run: Deleting source file \"b.txt\"\n"
       "[debug] main.app.run: Deleting source file \"c.txt\"\n",
       "src/\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ResetFolder();
    Put("src/a.txt", "a");
    Put("src/b.txt", "b");
    Put("src/c.txt", "c");
    // Runs once the source files exist, so that it can remove one, and before their status is
    // taken, so the removed one is handed over with an all-zero status. Its deletion is still
    // tried and fails with the system's own error.
    if (c.setup != nullptr) c.setup();
    app.config.Files.DeleteSourceFiles = c.del;
    app.config.Files.RenameSourceFiles = c.rename;
    app.config.Files.MoveSourceFiles = c.move;
    app.config.Files.Rename = c.rename_to;
    // Every destination lies in the temporary folder; an empty one stays empty.
    app.config.Files.Destination = *c.destination != '\0' ? At(c.destination) : "";
    dispose({"a.txt", "b.txt", "c.txt"});
    EXPECT_EQ(Lines(), c.lines);
    EXPECT_EQ(Tree(), c.tree);
  }
}

// A new name is one entry of the target folder: anything else leaves the
// file where it is, with a warning, and makes no folder.
TEST_F(DisposeTest, NewNamesStayInTheirFolder) {
  struct Case {
    const char* name;
    const char* rename;
    bool move;
    // The name after the placeholders are filled in, which is what is judged and logged. "..."
    // splits at its last dot into ".." and ".", so "{orig_filename}" alone gives "..", the parent
    // folder; for ".txt" the same template gives an empty name.
    const char* new_name;
  } cases[] = {
      {"a.txt", "../{orig_filename}{orig_fileext}", false, "../a.txt"},
      {"a.txt", "{orig_filename}/../../x", false, "a/../../x"},
      {"a.txt", "/tmp/{orig_filename}", true, "/tmp/a"},
      {"a.txt", "sent/{orig_filename}", true, "sent/a"},
      {"...", "{orig_filename}", false, ".."},
      {".txt", "{orig_filename}.", true, "."},
      {".txt", "{orig_filename}", false, ""},
  };
  app.config.Files.RenameSourceFiles = true;
  // Used by the cases that move. Their tree has no "out/", so the new name is judged before the
  // destination is made.
  app.config.Files.Destination = At("out");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rename);
    ResetFolder();
    Put(std::string("src/") + c.name, "x");
    app.config.Files.MoveSourceFiles = c.move;
    app.config.Files.Rename = c.rename;
    dispose({c.name});
    EXPECT_EQ(Lines(), text::Sprintf("[warning] Leaving source file %q: the new name %q is not one "
                                     "name in the folder\n",
                                     c.name, c.new_name));
    EXPECT_EQ(Tree(), std::string("src/\nsrc/") + c.name + "=x\n");
  }
}

}  // namespace
}  // namespace filecourier
