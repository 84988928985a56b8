/*
 * Moves a file to a free name with one kernel call, or with a check and a plain rename where that
 * call is unsupported.
 */
#include "app/rename.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

namespace filecourier {
namespace {

// `err` is errno copied before the message is built, which could change it.
std::unexpected<Error> renameFailure(const std::string& from, const std::string& to, int err) {
  return Fail("rename " + from + " " + to + ": " + ErrnoText(err));
}

}  // namespace

Status renameNoReplace(const std::string& from, const std::string& to) {
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  // EINVAL: the file system refuses the flag; ENOSYS: the kernel lacks it.
  if (errno == EINVAL || errno == ENOSYS) return renameAfterCheck(from, to);
  return renameFailure(from, to, errno);
}

Status renameAfterCheck(const std::string& from, const std::string& to) {
  struct stat st;
  // Unlike stat, lstat also finds a dangling link, which the rename below would replace.
  if (lstat(to.c_str(), &st) == 0) return renameFailure(from, to, EEXIST);
  // Only ENOENT shows the name is free; after EACCES, say, `to` may exist.
  if (errno != ENOENT) return renameFailure(from, to, errno);
  if (::rename(from.c_str(), to.c_str()) != 0) return renameFailure(from, to, errno);
  return {};
}

}  // namespace filecourier
