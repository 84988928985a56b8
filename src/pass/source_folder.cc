#include "pass/source_folder.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string_view>

#include "base/path.h"
#include "pass/make_folder.h"
#include "pass/rename.h"

namespace filecourier {
namespace {

struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};

// Reads every name of `dir` but "." and "..".
Result<std::vector<std::string>> ReadNames(DIR* dir, const std::string& folder) {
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
bool LinksToFolder(int folder, const std::string& name) {
  struct stat target;
  return fstatat(folder, name.c_str(), &target, 0) == 0 && S_ISDIR(target.st_mode);
}

}  // namespace

Result<RealSourceFolder> RealSourceFolder::Open(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return Fail("open " + path + ": " + ErrnoText(errno));
  return RealSourceFolder(std::move(fd), path);
}

Result<bool> RealSourceFolder::Lock() {
  if (flock(fd_.get(), LOCK_EX | LOCK_NB) == 0) return true;
  if (errno == EWOULDBLOCK) return false;
  return Fail(ErrnoText(errno));
}

Result<std::vector<SourceEntry>> RealSourceFolder::List() const {
  // closedir closes the duplicate; the folder stays open for what follows.
  int copy = fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return Fail("open " + path_ + ": " + ErrnoText(errno));
  std::unique_ptr<DIR, DirCloser> dir(fdopendir(copy));
  if (dir == nullptr) {
    int err = errno;
    ::close(copy);
    return Fail("open " + path_ + ": " + ErrnoText(err));
  }
  auto names = ReadNames(dir.get(), path_);
  if (!names) return FailureOf(names);

  std::vector<SourceEntry> files;
  for (std::string& name : *names) {
    struct stat st;
    if (fstatat(fd_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return Fail("lstat " + JoinPath(path_, name) + ": " + ErrnoText(errno));
    }
    // A link to a folder would fail every pass when read, like a folder.
    if (S_ISREG(st.st_mode) || (S_ISLNK(st.st_mode) && !LinksToFolder(fd_.get(), name))) {
      files.push_back({std::move(name), FileIdentity::Of(st)});
    }
  }
  // std::string compares its bytes as unsigned char.
  std::sort(files.begin(), files.end(),
            [](const SourceEntry& a, const SourceEntry& b) { return a.name < b.name; });
  return files;
}

Result<File> RealSourceFolder::OpenFile(const std::string& name) const {
  // O_NONBLOCK: opening a named pipe must not wait for a writer.
  UniqueFd fd(::openat(fd_.get(), name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) return Fail(ErrnoText(errno));
  struct stat st;
  if (fstat(fd.get(), &st) != 0) return Fail(ErrnoText(errno));
  // A folder opens; reading it fails later, during the send.
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return Fail("not a regular file or folder");
  int flags = fcntl(fd.get(), F_GETFL);
  if (flags < 0 || fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
    return Fail(ErrnoText(errno));
  return File(std::move(fd), JoinPath(path_, name));
}

bool RealSourceFolder::OnAnotherFileSystem(const std::string& path) const {
  auto nearest = OpenNearestFolder(path);
  struct stat from, to;
  if (!nearest || fstat(fd_.get(), &from) != 0 || fstat(nearest->get(), &to) != 0) return false;
  return from.st_dev != to.st_dev;
}

Result<std::optional<struct stat>> RealSourceFolder::Inspect(const std::string& name, bool follow) {
  struct stat st;
  if (fstatat(fd_.get(), name.c_str(), &st, follow ? 0 : AT_SYMLINK_NOFOLLOW) == 0) return st;
  if (errno == ENOENT) return std::nullopt;
  return Fail(ErrnoText(errno));
}

Status RealSourceFolder::Remove(const std::string& name) {
  if (::unlinkat(fd_.get(), name.c_str(), 0) != 0) return Fail(ErrnoText(errno));
  return {};
}

Result<MadeFolder> RealSourceFolder::MakeFolder(const std::string& path) {
  auto made = MakeFolderPath(path);
  if (!made) return FailureOf(made);
  return MadeFolder{path, std::move(*made)};
}

Status RealSourceFolder::RenameNoReplace(const std::string& name, const MadeFolder* into,
                                         const std::string& to) {
  return RenameAtNoReplace(fd_.get(), name, into != nullptr ? into->fd.get() : fd_.get(), to);
}

}  // namespace filecourier
