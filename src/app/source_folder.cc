/*
 * Works on one source folder through a descriptor opened once and kept in fd_. Entries are looked
 * up relative to it, so they are still found in the same folder if its path is renamed meanwhile.
 */
#include "app/source_folder.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "app/make_folder.h"
#include "app/path.h"
#include "app/rename.h"
#include "app/source_file.h"

namespace filecourier {

Result<realSourceFolder> realSourceFolder::Open(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return Fail("open " + path + ": " + ErrnoText(errno));
  return realSourceFolder(std::move(fd), path);
}

Result<bool> realSourceFolder::Lock() {
  // The lock lasts as long as the open folder does. LOCK_NB makes a lock held elsewhere answer
  // false at once.
  if (flock(fd_.get(), LOCK_EX | LOCK_NB) == 0) return true;
  if (errno == EWOULDBLOCK) return false;
  return Fail(ErrnoText(errno));
}

Result<std::vector<sourceEntry>> realSourceFolder::List() const { return listFiles(fd_.get(), path_); }

Result<File> realSourceFolder::OpenFile(const std::string& name) const {
  return openSourceFile(fd_.get(), name, joinPath(path_, name));
}

bool realSourceFolder::OnAnotherFileSystem(const std::string& path) const {
  auto nearest = openNearestFolder(path);
  struct stat from, to;
  // False also covers a folder that could not be opened or read.
  if (!nearest || fstat(fd_.get(), &from) != 0 || fstat(nearest->get(), &to) != 0) return false;
  return from.st_dev != to.st_dev;
}

Result<std::optional<struct stat>> realSourceFolder::Inspect(const std::string& name, bool follow) {
  struct stat st;
  if (fstatat(fd_.get(), name.c_str(), &st, follow ? 0 : AT_SYMLINK_NOFOLLOW) == 0) return st;
  // A missing entry is a success without a value; with `follow`, so is a link whose target is
  // missing.
  if (errno == ENOENT) return std::nullopt;
  return Fail(ErrnoText(errno));
}

Status realSourceFolder::Remove(const std::string& name) {
  // Without AT_REMOVEDIR this removes a link itself, not its target, and fails for a folder.
  if (::unlinkat(fd_.get(), name.c_str(), 0) != 0) return Fail(ErrnoText(errno));
  return {};
}

Result<madeFolder> realSourceFolder::MakeFolder(const std::string& path) {
  auto made = makeFolder(path);
  if (!made) return FailureOf(made);
  return madeFolder{path, std::move(*made)};
}

Status realSourceFolder::RenameNoReplace(const std::string& name, const madeFolder* into,
                                         const std::string& to) {
  // A null `into` renames within the source folder.
  return renameNoReplace(fd_.get(), name, into != nullptr ? into->fd.get() : fd_.get(), to);
}

}  // namespace filecourier
