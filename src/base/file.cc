#include "base/file.h"

#include <errno.h>
#include <unistd.h>

namespace filecourier {

Result<size_t> File::Read(char* buf, size_t size) {
  for (;;) {
    ssize_t n = ::read(fd_.get(), buf, size);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return Fail("read " + name_ + ": " + ErrnoText(errno));
  }
}

}  // namespace filecourier
