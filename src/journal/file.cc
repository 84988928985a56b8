#include "journal/file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <unistd.h>

#include "base/file.h"
#include "base/path.h"
#include "base/writer.h"
#include "text/format.h"

namespace filecourier {
namespace {

std::string ModeText(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

std::string_view KindOf(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFLNK: return "a symbolic link";
    case S_IFIFO: return "a named pipe";
    case S_IFDIR: return "a folder";
    case S_IFSOCK: return "a socket";
    case S_IFCHR:
    case S_IFBLK: return "a device";
  }
  return "of an unknown kind";
}

// Whoever may replace entries in the journal's folder may replace the
// journal; the sticky bit keeps others to their own entries.
Status CheckFolder(const std::string& folder) {
  struct stat st;
  if (::stat(folder.c_str(), &st) != 0) return Fail("stat " + folder + ": " + ErrnoText(errno));
  if ((st.st_mode & S_IWOTH) && !(st.st_mode & S_ISVTX)) {
    return text::Errorf("its folder %q is writable by others and not sticky (mode %s)", folder,
                        ModeText(st.st_mode));
  }
  return {};
}

// A journal that someone else can write could make the pass dispose of a
// file that was never mailed.
Status CheckFile(const struct stat& st) {
  if (!S_ISREG(st.st_mode)) {
    return Fail(text::Sprintf("it is %s, not a regular file", KindOf(st.st_mode)));
  }
  if (st.st_uid != ::geteuid()) {
    return text::Errorf("it is owned by user %d, not by user %d who runs the pass", st.st_uid,
                        ::geteuid());
  }
  if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    return text::Errorf("it is writable by group or others (mode %s)", ModeText(st.st_mode));
  }
  if (static_cast<size_t>(st.st_size) > kMaxJournalSize) {
    return text::Errorf("it is larger than %d bytes", kMaxJournalSize);
  }
  return {};
}

Status Lock(int fd) {
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return {};
  if (errno == EWOULDBLOCK) return Fail("another process holds its lock");
  return Fail("lock: " + ErrnoText(errno));
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

Status SyncFile(int fd, const std::string& path) {
  if (::fsync(fd) != 0) return Fail("fsync " + path + ": " + ErrnoText(errno));
  return {};
}

Status SyncFolderOf(const std::string& path) {
  const std::string folder = FolderOf(path);
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return Fail("open " + folder + ": " + ErrnoText(errno));
  return SyncFile(fd.get(), folder);
}

Result<OpenedJournal> OpenJournalFile(const std::string& path, std::string_view initial,
                                      bool read_only) {
  // A journal created or replaced by another process between our look and
  // our lock is looked at again.
  for (int attempt = 0; attempt < 8; ++attempt) {
    if (Status s = CheckFolder(FolderOf(path)); !s) return FailureOf(s);
    struct stat entry;
    if (::lstat(path.c_str(), &entry) != 0) {
      if (errno != ENOENT) return Fail("lstat " + path + ": " + ErrnoText(errno));
      if (read_only) return OpenedJournal{};
      auto created = WriteJournalFile(path, initial, false);
      if (!created) return FailureOf(created);
      if (created->valid()) return OpenedJournal{std::move(*created), std::string(initial)};
      continue;
    }
    // Checked before the opening too: a named pipe would block it, a device
    // could act on it.
    if (Status s = CheckFile(entry); !s) return FailureOf(s);
    const int access = read_only ? O_RDONLY : O_RDWR | O_APPEND;
    UniqueFd fd(::open(path.c_str(), access | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd.valid()) {
      if (errno == ENOENT) continue;
      return Fail("open " + path + ": " + ErrnoText(errno));
    }
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return Fail("stat " + path + ": " + ErrnoText(errno));
    if (Status s = CheckFile(st); !s) return FailureOf(s);
    if (Status s = Lock(fd.get()); !s) return FailureOf(s);
    // Replaced by a compaction before the lock: this file is history.
    struct stat now;
    if (::lstat(path.c_str(), &now) != 0 || !SameFile(now, st)) continue;
    File reader(UniqueFd(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0)), path);
    auto content = ReadAll(reader, kMaxJournalSize);
    if (!content) return FailureOf(content);
    return OpenedJournal{std::move(fd), std::move(*content)};
  }
  return Fail("it was replaced again and again while it was opened");
}

Result<UniqueFd> WriteJournalFile(const std::string& path, std::string_view content, bool replace,
                                  const JournalHook& step) {
  const std::string temporary = path + ".tmp";
  // Whatever stands at the temporary name (left by a crash, or planted) is
  // removed unopened; the exclusive creation then makes a file of our own,
  // or fails.
  if (::unlink(temporary.c_str()) != 0 && errno != ENOENT) {
    return Fail("remove " + temporary + ": " + ErrnoText(errno));
  }
  UniqueFd fd(::open(temporary.c_str(),
                     O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                     0600));
  if (!fd.valid()) return Fail("create " + temporary + ": " + ErrnoText(errno));
  const auto at = [&](JournalStep s) {
    if (step) step(s);
  };
  Status written = WriteAll(fd.get(), content, "write " + temporary);
  if (written) at(JournalStep::kCompactionWritten);
  if (written) written = SyncFile(fd.get(), temporary);
  if (written) at(JournalStep::kCompactionSynced);
  if (written) written = Lock(fd.get());
  if (written) {
    const int moved = replace ? ::rename(temporary.c_str(), path.c_str())
                              : ::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, path.c_str(),
                                            RENAME_NOREPLACE);
    if (moved == 0) {
      at(JournalStep::kCompactionRenamed);
      if (Status s = SyncFolderOf(path); !s) return FailureOf(s);
      return fd;
    }
    const int err = errno;
    written = Fail("rename " + temporary + ": " + ErrnoText(err));
    if (!replace && err == EEXIST) written = {};
  }
  ::unlink(temporary.c_str());
  if (!written) return FailureOf(written);
  return UniqueFd();  // another process created the journal meanwhile
}

}  // namespace filecourier
