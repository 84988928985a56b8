#include "base/error.h"

#include <cstring>

namespace filecourier {

std::string ErrnoText(int errnum) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  return strerror_r(errnum, buf, sizeof buf);
}

}  // namespace filecourier
