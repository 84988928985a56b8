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

// A name as read from the folder, before its entry is kept or left out.
struct RawName {
  size_t offset;  // into the names
  size_t size;
  unsigned char type;  // d_type: DT_UNKNOWN where the file system gives none
};

// Reads every name of `dir` but "." and ".." into `names`, each ended by a
// NUL.
Result<std::vector<RawName>> ReadNames(DIR* dir, const std::string& folder,
                                       std::vector<char>& names) {
  std::vector<RawName> raw;
  for (;;) {
    errno = 0;
    const dirent* entry = readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) return Fail("readdirent " + folder + ": " + ErrnoText(errno));
      return raw;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    raw.push_back({names.size(), name.size(), entry->d_type});
    names.insert(names.end(), name.data(), name.data() + name.size() + 1);
  }
}

// Whether `name`, a link in `folder`, leads to a folder. A link that leads
// nowhere is not one.
bool LinksToFolder(int folder, const char* name) {
  struct stat target;
  return fstatat(folder, name, &target, 0) == 0 && S_ISDIR(target.st_mode);
}

}  // namespace

Result<std::optional<SourceEntry>> ListedEntry(int folder, std::string_view name,
                                               unsigned char type) {
  SourceEntry entry{.name = name};
  if (type == DT_REG) return entry;
  if (type != DT_LNK && type != DT_UNKNOWN) return std::nullopt;
  struct stat st;
  if (fstatat(folder, name.data(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return Fail(ErrnoText(errno));
  }
  // A link to a folder would fail every pass when read, like a folder.
  if (S_ISLNK(st.st_mode) && !LinksToFolder(folder, name.data())) {
    entry.link = true;
    entry.dev = st.st_dev;
    entry.ino = st.st_ino;
    return entry;
  }
  if (S_ISREG(st.st_mode)) return entry;
  return std::nullopt;
}

SentFile::SentFile(const char* file, const FileIdentity& listed, const FileIdentity& opened)
    : name(file),
      link(listed.dev != opened.dev || listed.ino != opened.ino),
      link_dev(link ? listed.dev : 0),
      link_ino(link ? listed.ino : 0),
      identity(opened) {}

FileIdentity SentFile::listed() const {
  return link ? FileIdentity{.dev = link_dev, .ino = link_ino}
              : FileIdentity{.dev = identity.dev, .ino = identity.ino};
}

RealSourceFolder::RealSourceFolder(UniqueFd fd, std::string path)
    : fd_(std::move(fd)), path_(std::move(path)), prefix_(CleanPath(path_)) {
  // JoinPath for names read from the folder, which are neither "." nor ".."
  // nor hold a slash, cleaning the folder's path once and not for each file.
  if (prefix_ == ".") {
    prefix_.clear();
  } else if (prefix_ != "/") {
    prefix_ += '/';
  }
}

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

Result<Listing> RealSourceFolder::List() const {
  // closedir closes the duplicate; the folder stays open for what follows.
  int copy = fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return Fail("open " + path_ + ": " + ErrnoText(errno));
  std::unique_ptr<DIR, DirCloser> dir(fdopendir(copy));
  if (dir == nullptr) {
    int err = errno;
    ::close(copy);
    return Fail("open " + path_ + ": " + ErrnoText(err));
  }
  Listing listing;
  auto raw = ReadNames(dir.get(), path_, listing.names);
  if (!raw) return FailureOf(raw);
  dir.reset();
  // A folder of many files is listed whole: what growing left spare goes
  // before the entries point into the names.
  listing.names.shrink_to_fit();
  listing.entries.reserve(raw->size());

  for (const RawName& read : *raw) {
    const std::string_view name(listing.names.data() + read.offset, read.size);
    auto entry = ListedEntry(fd_.get(), name, read.type);
    if (!entry) return Fail("lstat " + JoinPath(path_, name) + ": " + entry.error().text());
    if (*entry) listing.entries.push_back(**entry);
  }
  // string_view compares its bytes as unsigned char.
  std::sort(listing.entries.begin(), listing.entries.end(),
            [](const SourceEntry& a, const SourceEntry& b) { return a.name < b.name; });
  return listing;
}

Result<File> RealSourceFolder::OpenFile(const SourceEntry& entry, FileIdentity& identity) const {
  // O_NONBLOCK: opening a named pipe must not wait for a writer. It stays
  // set: reading a regular file never waits, and reading a folder fails
  // either way. O_NOFOLLOW: a regular file replaced by a link since the
  // listing is not followed to a file nobody listed.
  const int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (entry.link ? 0 : O_NOFOLLOW);
  UniqueFd fd(::openat(fd_.get(), entry.name.data(), flags));
  if (!fd.valid()) {
    if (errno == ELOOP && !entry.link) return Fail("it became a link after it was listed");
    return Fail(ErrnoText(errno));
  }
  struct stat st;
  if (fstat(fd.get(), &st) != 0) return Fail(ErrnoText(errno));
  // A folder opens; reading it fails later, during the send.
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return Fail("not a regular file or folder");
  identity = FileIdentity::Of(st);
  return File(std::move(fd), prefix_.c_str(), entry.name.data(), identity, st.st_mode);
}

bool RealSourceFolder::OnAnotherMount(const std::string& path) const {
  auto nearest = OpenNearestFolder(path);
  struct statx from, to;
  const auto inspect = [](int fd, struct statx& st) {
    return statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &st) == 0;
  };
  if (!nearest || !inspect(fd_.get(), from) || !inspect(nearest->get(), to)) return false;
  // Two mounts of one file system show the same device; a rename between
  // them fails all the same. Kernels before 5.8 give no mount.
  if ((from.stx_mask & to.stx_mask & STATX_MNT_ID) != 0 && from.stx_mnt_id != to.stx_mnt_id) {
    return true;
  }
  return from.stx_dev_major != to.stx_dev_major || from.stx_dev_minor != to.stx_dev_minor;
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

Result<PlacedCopy> RealSourceFolder::CopyNoReplace(const SentFile& file, const MadeFolder& into,
                                                   const std::string& to, const CopyHook& step) {
  return filecourier::CopyNoReplace(fd_.get(), std::string(file.name), file.listed(),
                                    file.identity, into.fd.get(), to, step);
}

Status RealSourceFolder::RemoveCopy(const MadeFolder& into, const std::string& to,
                                    const PlacedCopy& copy) {
  return filecourier::RemoveCopy(into.fd.get(), to, copy);
}

}  // namespace filecourier
