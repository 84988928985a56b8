#include "pass/copy.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "base/file.h"
#include "base/names.h"
#include "base/unique_fd.h"
#include "base/writer.h"
#include "journal/file.h"
#include "mime/boundary.h"
#include "pass/rename.h"

namespace filecourier {
namespace {

constexpr std::pair<CopyStep, std::string_view> kStepNames[] = {
    {CopyStep::kCreated, "copy-created"}, {CopyStep::kWritten, "copy-written"},
    {CopyStep::kSynced, "copy-synced"},   {CopyStep::kPlaced, "copy-placed"},
    {CopyStep::kKept, "copy-kept"},
};

// The bytes read and written at a time: memory stays the same whatever the
// size of the file.
constexpr size_t kBlock = 128 * 1024;

// Returns the target of the link `name` in `folder`.
Result<std::string> ReadLink(int folder, const std::string& name) {
  std::string target(256, '\0');
  for (;;) {
    const ssize_t n = ::readlinkat(folder, name.c_str(), target.data(), target.size());
    if (n < 0) return Fail("readlink: " + ErrnoText(errno));
    if (static_cast<size_t>(n) < target.size()) {
      target.resize(static_cast<size_t>(n));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

// Whether `a` and `b`, read from where they stand, hold the same bytes.
Result<bool> SameBytes(File& a, File& b) {
  std::vector<char> x(kBlock), y(kBlock);
  for (;;) {
    auto n = a.Read(x.data(), x.size());
    if (!n) return FailureOf(n);
    // Short reads of a regular file come only at its end.
    size_t m = 0;
    while (m < *n) {
      auto got = b.Read(y.data() + m, *n - m);
      if (!got) return FailureOf(got);
      if (*got == 0) return false;
      m += *got;
    }
    if (*n == 0) {
      auto more = b.Read(y.data(), 1);
      if (!more) return FailureOf(more);
      return *more == 0;
    }
    if (!std::equal(x.begin(), x.begin() + static_cast<ptrdiff_t>(*n), y.begin())) return false;
  }
}

// Whether the entry `st` named `to` in `into` is already a copy of the
// source: the link `target`, or the regular file `source`, which it reads.
Result<bool> IsIdenticalCopy(const struct stat& st, int into, const std::string& to,
                             const std::optional<std::string>& target, File* source) {
  if (target) {
    if (!S_ISLNK(st.st_mode)) return false;
    auto there = ReadLink(into, to);
    if (!there) return FailureOf(there);
    return *there == *target;
  }
  const FileIdentity& sent = source->identity();
  if (!S_ISREG(st.st_mode) || st.st_size != sent.size || st.st_mtim.tv_sec != sent.mtime.tv_sec ||
      st.st_mtim.tv_nsec != sent.mtime.tv_nsec) {
    return false;
  }
  UniqueFd fd(
      ::openat(into, to.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) return Fail("open: " + ErrnoText(errno));
  File there(std::move(fd), to);
  return SameBytes(*source, there);
}

// Makes an entry of a new temporary name in `into` with `make` (which
// returns a descriptor, or -1 with errno set, and must fail with EEXIST on
// an existing name); returns the name and the descriptor.
template <class Make>
Result<std::pair<std::string, UniqueFd>> MakeTemporary(Make make) {
  // A name taken by chance, or left by a crash, is passed over.
  for (int attempt = 0; attempt < 8; ++attempt) {
    auto digits = mime::RandomHex(8);
    if (!digits) return FailureOf(digits);
    std::string name = std::string(kCopyPrefix) + *digits;
    errno = 0;
    UniqueFd fd(make(name));
    if (fd.valid()) return std::pair{std::move(name), std::move(fd)};
    if (errno != EEXIST) return Fail("create: " + ErrnoText(errno));
  }
  return Fail("create: " + ErrnoText(EEXIST));
}

// Writes what remains of `source` to `fd`, then gives `fd` the permission
// bits and times of `st`.
Status WriteCopy(File& source, int fd, const struct stat& st) {
  std::vector<char> block(kBlock);
  for (;;) {
    auto n = source.Read(block.data(), block.size());
    if (!n) return FailureOf(n);
    if (*n == 0) break;
    if (Status s = WriteAll(fd, std::string_view(block.data(), *n), "write"); !s) return s;
  }
  if (::fchmod(fd, st.st_mode & 0777) != 0) return Fail("chmod: " + ErrnoText(errno));
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (::futimens(fd, times) != 0) return Fail("utimens: " + ErrnoText(errno));
  return {};
}

// Syncs the folder `into` (a descriptor that may be O_PATH).
Status SyncFolder(int into) {
  UniqueFd fd(::openat(into, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return Fail("open the destination folder: " + ErrnoText(errno));
  return SyncFile(fd.get(), "the destination folder");
}

}  // namespace

std::string_view CopyStepName(CopyStep step) { return NameOf(kStepNames, step); }

std::optional<CopyStep> CopyStepNamed(std::string_view name) {
  return ValueNamed(kStepNames, name);
}

Result<PlacedCopy> CopyNoReplace(int from, const std::string& name, const FileIdentity& listed,
                                 const FileIdentity& opened, int into, const std::string& to,
                                 const CopyHook& step) {
  const auto at = [&](CopyStep s) {
    if (step) step(s);
  };
  struct stat entry;
  if (::fstatat(from, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
    return Fail("stat: " + ErrnoText(errno));
  }
  const bool link = S_ISLNK(entry.st_mode);
  std::optional<std::string> target;
  std::optional<File> source;
  if (link) {
    if (entry.st_dev != listed.dev || entry.st_ino != listed.ino) {
      return Fail("its entry was replaced after it was listed");
    }
    auto read = ReadLink(from, name);
    if (!read) return FailureOf(read);
    target = std::move(*read);
  } else {
    UniqueFd fd(
        ::openat(from, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd.valid()) return Fail("open: " + ErrnoText(errno));
    source.emplace(std::move(fd), name);
    // Only the bytes that were mailed may arrive.
    if (!S_ISREG(source->mode()) || !(source->identity() == opened)) {
      return Fail("it is not the file that was sent");
    }
  }

  struct stat there;
  if (::fstatat(into, to.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0) {
    auto identical = IsIdenticalCopy(there, into, to, target, source ? &*source : nullptr);
    if (!identical) return FailureOf(identical);
    if (!*identical) return Fail(ErrnoText(EEXIST));
    return PlacedCopy{.dev = there.st_dev, .ino = there.st_ino, .made = false};
  }
  if (errno != ENOENT) return Fail("stat: " + ErrnoText(errno));

  auto made = link ? MakeTemporary([&](const std::string& temporary) {
    if (::symlinkat(target->c_str(), into, temporary.c_str()) != 0) return -1;
    // A descriptor of the link itself, to learn its identity.
    return ::openat(into, temporary.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  })
                   : MakeTemporary([&](const std::string& temporary) {
                       return ::openat(into, temporary.c_str(),
                                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
                     });
  if (!made) return FailureOf(made);
  auto& [temporary, fd] = *made;
  at(CopyStep::kCreated);
  Status done;
  if (!link) {
    struct stat st;
    done = ::fstat(source->fd(), &st) == 0 ? WriteCopy(*source, fd.get(), st)
                                           : Fail("stat: " + ErrnoText(errno));
    if (done) at(CopyStep::kWritten);
    if (done) {
      auto changed = source->Changed();
      if (!changed) {
        done = StatusOf(changed);
      } else if (*changed) {
        done = Fail("it changed while it was copied");
      }
    }
    if (done) done = SyncFile(fd.get(), "the copy");
    if (done) at(CopyStep::kSynced);
  }
  struct stat copy;
  if (done && ::fstat(fd.get(), &copy) != 0) done = Fail("stat: " + ErrnoText(errno));
  if (done) done = RenameAtNoReplace(into, temporary, into, to);
  if (!done) {
    ::unlinkat(into, temporary.c_str(), 0);
    return FailureOf(done);
  }
  const PlacedCopy placed{.dev = copy.st_dev, .ino = copy.st_ino, .made = true};
  at(CopyStep::kPlaced);
  // Until the folder is synced, a crash could take the copy after the
  // source went.
  if (Status synced = SyncFolder(into); !synced) {
    (void)RemoveCopy(into, to, placed);
    return FailureOf(synced);
  }
  at(CopyStep::kKept);
  return placed;
}

Status RemoveCopy(int into, const std::string& to, const PlacedCopy& copy) {
  struct stat st;
  if (::fstatat(into, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return Fail("stat: " + ErrnoText(errno));
  }
  if (st.st_dev != copy.dev || st.st_ino != copy.ino) return Fail("another file took its place");
  if (::unlinkat(into, to.c_str(), 0) != 0) return Fail("remove: " + ErrnoText(errno));
  return {};
}

}  // namespace filecourier
