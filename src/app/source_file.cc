#include "app/source_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

namespace filecourier {

Result<File> openSourceFile(int folder, const std::string& name, std::string path) {
  // O_NONBLOCK: opening a named pipe must not wait for a writer.
  UniqueFd fd(::openat(folder, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) return Fail(ErrnoText(errno));
  struct stat st;
  if (fstat(fd.get(), &st) != 0) return Fail(ErrnoText(errno));
  // A folder opens; reading it fails later, during the send.
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return Fail("not a regular file or folder");
  int flags = fcntl(fd.get(), F_GETFL);
  if (flags < 0 || fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return Fail(ErrnoText(errno));
  return File(std::move(fd), std::move(path));
}

}  // namespace filecourier
