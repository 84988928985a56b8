#include "app/listing.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <string_view>

#include "app/path.h"

namespace filecourier {
namespace {

struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};

// Reads every name of `dir` but "." and "..".
Result<std::vector<std::string>> readNames(DIR* dir, const std::string& folder) {
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) return Fail("readdirent " + folder + ": " + ErrnoText(errno));
      return names;
    }
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
}

}  // namespace

Result<std::vector<std::string>> listFiles(const std::string& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail("open " + folder + ": " + ErrnoText(errno));
  std::unique_ptr<DIR, DirCloser> dir(fdopendir(fd));
  if (dir == nullptr) {
    int err = errno;
    ::close(fd);
    return Fail("open " + folder + ": " + ErrnoText(err));
  }
  auto names = readNames(dir.get(), folder);
  if (!names) return names;

  std::vector<std::string> files;
  for (std::string& name : *names) {
    struct stat st;
    if (fstatat(dirfd(dir.get()), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return Fail("lstat " + joinPath(folder, name) + ": " + ErrnoText(errno));
    }
    if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) files.push_back(std::move(name));
  }
  // std::string compares its bytes as unsigned char.
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace filecourier
