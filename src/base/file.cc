/*
 * Keeps a file open with the status it had at opening, reads it, and later compares that status
 * with a fresh fstat. The name and identity are reached through pointers, either into a block the
 * File owns or into memory its caller keeps.
 */
#include "base/file.h"

#include <errno.h>
#include <unistd.h>

namespace filecourier {

// Members are initialized in declaration order, and own_ comes last: name_ and identity_ must be
// taken before `own` is moved from. The block stays where it is on the heap, so both pointers
// survive a move of the File.
File::File(UniqueFd fd, std::unique_ptr<Own> own, mode_t mode)
    : fd_(std::move(fd)),
      mode_(mode),
      name_(own->name.c_str()),
      identity_(&own->identity),
      own_(std::move(own)) {}

File::File(UniqueFd fd, std::string name)
    : File(std::move(fd), std::make_unique<Own>(Own{.name = std::move(name), .identity = {}}), 0) {
  struct stat st;
  if (::fstat(fd_.get(), &st) != 0) {
    // A constructor cannot return a failure, so the error waits here for Changed() to report.
    own_->stat_errno = errno;
    return;
  }
  own_->identity = FileIdentity::Of(st);
  mode_ = st.st_mode;
}

File::File(UniqueFd fd, std::string name, const struct stat& st)
    : File(std::move(fd),
           std::make_unique<Own>(Own{.name = std::move(name), .identity = FileIdentity::Of(st)}),
           st.st_mode) {}

File::File(UniqueFd fd, const char* folder, const char* name, const FileIdentity& identity,
           mode_t mode)
    : fd_(std::move(fd)), mode_(mode), folder_(folder), name_(name), identity_(&identity) {}

std::string File::name() const { return std::string(folder_).append(name_); }

Result<size_t> File::Read(char* buf, size_t size) {
  for (;;) {
    ssize_t n = ::read(fd_.get(), buf, size);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return Fail("read " + name() + ": " + ErrnoText(errno));
  }
}

void File::CloseAll(std::span<File> files) {
  // Files opened one after another hold consecutive descriptors: each run
  // of them, all these files' own, goes in one call.
  for (size_t first = 0, end = 1; first < files.size(); first = end++) {
    // Releasing first keeps the destructors from closing these numbers again. Descriptors 5, 6, 7,
    // 9 go as the ranges 5-7 and 9-9.
    const int low = files[first].fd_.release();
    if (low < 0) continue;
    int high = low;
    while (end < files.size() && files[end].fd() == high + 1) high = files[end++].fd_.release();
    // Kernels before 5.9 have no close_range.
    if (::close_range(low, high, 0) != 0) {
      for (int fd = low; fd <= high; ++fd) ::close(fd);
    }
  }
}

Result<bool> File::Changed() const {
  if (own_ && own_->stat_errno != 0) {
    return Fail("stat " + name() + ": " + ErrnoText(own_->stat_errno));
  }
  struct stat now;
  if (::fstat(fd_.get(), &now) != 0) return Fail("stat " + name() + ": " + ErrnoText(errno));
  return !FileIdentity::Of(now).SameStamps(*identity_);
}

Result<std::string> ReadAll(File& file, size_t limit) {
  std::string content;
  char buf[65536];
  for (;;) {
    Result<size_t> n = file.Read(buf, sizeof buf);
    if (!n) return FailureOf(n);
    if (*n == 0) return content;
    // Checked before appending: exactly `limit` bytes pass. With a limit of 100000, two full reads
    // make 131072 and fail.
    if (content.size() + *n > limit) {
      return Fail(file.name() + " is larger than " + std::to_string(limit) + " bytes");
    }
    content.append(buf, *n);
  }
}

}  // namespace filecourier
