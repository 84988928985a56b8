#include "pass/rename.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

namespace filecourier {

Status RenameAtNoReplace(int from_folder, const std::string& from, int to_folder,
                         const std::string& to) {
  if (renameat2(from_folder, from.c_str(), to_folder, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  // EINVAL: the file system refuses the flag; ENOSYS: the kernel lacks it.
  if (errno == EINVAL || errno == ENOSYS)
    return RenameAtAfterCheck(from_folder, from, to_folder, to);
  return Fail(ErrnoText(errno));
}

Status RenameAtAfterCheck(int from_folder, const std::string& from, int to_folder,
                          const std::string& to) {
  struct stat st;
  if (fstatat(to_folder, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return Fail(ErrnoText(EEXIST));
  if (errno != ENOENT) return Fail(ErrnoText(errno));
  if (::renameat(from_folder, from.c_str(), to_folder, to.c_str()) != 0)
    return Fail(ErrnoText(errno));
  return {};
}

}  // namespace filecourier
