#include "pass/make_folder.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

namespace filecourier {
namespace {

// O_PATH: a folder that only grants search permission can still be passed.
constexpr int kFolderFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;

// Opens `path` element by element; a missing element is made when `make` is
// set, else the walk ends at the folder reached.
Result<UniqueFd> Walk(const std::string& path, bool make) {
  if (path.empty()) return Fail("mkdir: empty path");
  const char* start = path.starts_with('/') ? "/" : ".";
  UniqueFd at(::open(start, kFolderFlags));
  if (!at.valid()) return Fail("open " + std::string(start) + ": " + ErrnoText(errno));
  size_t pos = 0;
  while (pos < path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string::npos) slash = path.size();
    const std::string element = path.substr(pos, slash - pos);
    pos = slash + 1;
    if (element.empty()) continue;
    UniqueFd next(::openat(at.get(), element.c_str(), kFolderFlags));
    if (!next.valid() && errno == ENOENT) {
      if (!make) return at;
      // EEXIST: someone else made it meanwhile.
      if (::mkdirat(at.get(), element.c_str(), 0750) != 0 && errno != EEXIST) {
        return Fail("mkdir " + path + ": " + ErrnoText(errno));
      }
      next.reset(::openat(at.get(), element.c_str(), kFolderFlags));
    }
    if (!next.valid()) return Fail("mkdir " + path + ": " + ErrnoText(errno));
    at = std::move(next);
  }
  return at;
}

}  // namespace

Result<UniqueFd> MakeFolderPath(const std::string& path) { return Walk(path, true); }

Result<UniqueFd> OpenNearestFolder(const std::string& path) { return Walk(path, false); }

}  // namespace filecourier
