#include "smtp/boundary.h"

#include <errno.h>
#include <sys/random.h>

namespace filecourier::smtp {

Result<std::string> randomBoundary() {
  unsigned char bytes[30];
  for (size_t got = 0; got < sizeof bytes;) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail("could not read the secure random source: " + ErrnoText(errno));
    }
    got += static_cast<size_t>(n);
  }
  constexpr char kHex[] = "0123456789abcdef";
  std::string boundary;
  boundary.reserve(2 * sizeof bytes);
  for (unsigned char b : bytes) {
    boundary.push_back(kHex[b >> 4]);
    boundary.push_back(kHex[b & 15]);
  }
  return boundary;
}

}  // namespace filecourier::smtp
