#include "app/make_folder.h"

#include <errno.h>
#include <sys/stat.h>

namespace filecourier {
namespace {

bool isFolder(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

Status makeFolder(const std::string& path) {
  if (path.empty()) return Fail("mkdir: empty path");
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail("mkdir " + path + ": " + ErrnoText(ENOTDIR));
  }
  // The parent is the path without its trailing slashes and last element.
  size_t end = path.find_last_not_of('/');
  if (end != std::string::npos) {
    size_t slash = path.find_last_of('/', end);
    if (slash != std::string::npos) {
      size_t parent_end = path.find_last_not_of('/', slash);
      // A parent of only slashes is the root, which exists.
      if (parent_end != std::string::npos) {
        if (auto made = makeFolder(path.substr(0, parent_end + 1)); !made) return made;
      }
    }
  }
  if (mkdir(path.c_str(), 0750) != 0) {
    int err = errno;
    // Someone else may have made it meanwhile.
    if (isFolder(path)) return {};
    return Fail("mkdir " + path + ": " + ErrnoText(err));
  }
  return {};
}

}  // namespace filecourier
