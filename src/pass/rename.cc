#include "pass/rename.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

namespace filecourier {
namespace {

// The failure of a rename for `err`; kOtherFileSystem where the target lies
// beyond the reach of any rename.
std::unexpected<Error> RenameFailure(int err) {
  return Fail(ErrnoText(err), err == EXDEV ? ErrorKind::kOtherFileSystem : ErrorKind::kOther);
}

}  // namespace

Status RenameAtNoReplace(int from_folder, const std::string& from, int to_folder,
                         const std::string& to) {
  if (renameat2(from_folder, from.c_str(), to_folder, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  // EINVAL: the file system refuses the flag; ENOSYS: the kernel lacks it.
  if (errno == EINVAL || errno == ENOSYS)
    return RenameAtAfterCheck(from_folder, from, to_folder, to);
  return RenameFailure(errno);
}

Status RenameAtAfterCheck(int from_folder, const std::string& from, int to_folder,
                          const std::string& to) {
  struct stat st;
  if (fstatat(to_folder, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return Fail(ErrnoText(EEXIST));
  if (errno != ENOENT) return Fail(ErrnoText(errno));
  if (::renameat(from_folder, from.c_str(), to_folder, to.c_str()) != 0)
    return RenameFailure(errno);
  return {};
}

}  // namespace filecourier
