/*
 * Pushes a whole buffer through a descriptor, looping until nothing is left or a write fails.
 */
#include "base/writer.h"

#include <errno.h>
#include <unistd.h>

namespace filecourier {

Status WriteAll(int fd, std::string_view data, std::string_view what) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(std::string(what) + ": " + ErrnoText(errno));
    }
    if (n == 0) return Fail(std::string(what) + ": short write");
    // If 3 of 10 bytes went out, the next turn offers the remaining 7.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Status FdWriter::Write(std::string_view data) { return WriteAll(fd_, data, "write"); }

}  // namespace filecourier
