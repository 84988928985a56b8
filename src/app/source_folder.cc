#include "app/source_folder.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "app/make_folder.h"
#include "app/rename.h"

namespace filecourier {

Result<std::optional<struct stat>> realSourceFolder::Inspect(const std::string& name, bool follow) {
  struct stat st;
  if (fstatat(fd_, name.c_str(), &st, follow ? 0 : AT_SYMLINK_NOFOLLOW) == 0) return st;
  if (errno == ENOENT) return std::nullopt;
  return Fail(ErrnoText(errno));
}

Status realSourceFolder::Remove(const std::string& name) {
  if (::unlinkat(fd_, name.c_str(), 0) != 0) return Fail(ErrnoText(errno));
  return {};
}

Result<madeFolder> realSourceFolder::MakeFolder(const std::string& path) {
  auto made = makeFolder(path);
  if (!made) return FailureOf(made);
  return madeFolder{path, std::move(*made)};
}

Status realSourceFolder::RenameNoReplace(const std::string& name, const madeFolder* into,
                                         const std::string& to) {
  return renameNoReplace(fd_, name, into != nullptr ? into->fd.get() : fd_, to);
}

}  // namespace filecourier
