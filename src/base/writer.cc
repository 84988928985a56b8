#include "base/writer.h"

#include <errno.h>
#include <unistd.h>

namespace filecourier {

Status FdWriter::Write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail("write: " + ErrnoText(errno));
    }
    if (n == 0) return Fail("write: short write");
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace filecourier
