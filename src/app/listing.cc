#include "app/listing.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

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

// Whether `name`, a link in `folder`, leads to a folder. A link that leads
// nowhere is not one.
bool linksToFolder(int folder, const std::string& name) {
  struct stat target;
  return fstatat(folder, name.c_str(), &target, 0) == 0 && S_ISDIR(target.st_mode);
}

}  // namespace

Result<std::vector<sourceEntry>> listFiles(int folder, const std::string& path) {
  // closedir closes the duplicate; `folder` stays open for what follows.
  int copy = fcntl(folder, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return Fail("open " + path + ": " + ErrnoText(errno));
  std::unique_ptr<DIR, DirCloser> dir(fdopendir(copy));
  if (dir == nullptr) {
    int err = errno;
    ::close(copy);
    return Fail("open " + path + ": " + ErrnoText(err));
  }
  auto names = readNames(dir.get(), path);
  if (!names) return std::unexpected(names.error());

  std::vector<sourceEntry> files;
  for (std::string& name : *names) {
    struct stat st;
    if (fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return Fail("lstat " + joinPath(path, name) + ": " + ErrnoText(errno));
    }
    // A link to a folder would fail every pass when read, like a folder.
    if (S_ISREG(st.st_mode) || (S_ISLNK(st.st_mode) && !linksToFolder(folder, name))) {
      files.push_back({std::move(name), st});
    }
  }
  // std::string compares its bytes as unsigned char.
  std::sort(files.begin(), files.end(),
            [](const sourceEntry& a, const sourceEntry& b) { return a.name < b.name; });
  return files;
}

}  // namespace filecourier
