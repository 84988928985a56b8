#include "base/file.h"

#include <errno.h>
#include <unistd.h>

namespace filecourier {

File::File(UniqueFd fd, std::string name) : fd_(std::move(fd)), name_(std::move(name)) {
  if (::fstat(fd_.get(), &opened_) != 0) {
    stat_errno_ = errno;
    opened_ = {};
  }
}

Result<size_t> File::Read(char* buf, size_t size) {
  for (;;) {
    ssize_t n = ::read(fd_.get(), buf, size);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return Fail("read " + name_ + ": " + ErrnoText(errno));
  }
}

namespace {
bool SameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}
}  // namespace

bool SameStamps(const struct stat& a, const struct stat& b) {
  return a.st_size == b.st_size && SameTime(a.st_mtim, b.st_mtim) && SameTime(a.st_ctim, b.st_ctim);
}

Result<bool> File::Changed() const {
  if (stat_errno_ != 0) return Fail("stat " + name_ + ": " + ErrnoText(stat_errno_));
  struct stat now;
  if (::fstat(fd_.get(), &now) != 0) return Fail("stat " + name_ + ": " + ErrnoText(errno));
  return !SameStamps(now, opened_);
}

Result<std::string> ReadAll(File& file, size_t limit) {
  std::string content;
  char buf[65536];
  for (;;) {
    Result<size_t> n = file.Read(buf, sizeof buf);
    if (!n) return FailureOf(n);
    if (*n == 0) return content;
    if (content.size() + *n > limit) {
      return Fail(file.name() + " is larger than " + std::to_string(limit) + " bytes");
    }
    content.append(buf, *n);
  }
}

}  // namespace filecourier
