#ifndef FILECOURIER_BASE_UNIQUE_FD_H_
#define FILECOURIER_BASE_UNIQUE_FD_H_

#include <unistd.h>

#include <utility>

namespace filecourier {

// Owns one file descriptor and closes it when destroyed.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  // Returns the descriptor, or -1 when none is held.
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Returns the descriptor and holds none: the caller closes it.
  int release() { return std::exchange(fd_, -1); }
  // Closes the held descriptor (a failure to close is ignored) and holds `fd`.
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

}  // namespace filecourier

#endif  // FILECOURIER_BASE_UNIQUE_FD_H_
