/*
 * Fills the buffer by repeated getrandom calls, since one may return fewer bytes than asked, and
 * formats it as hexadecimal text.
 */
#include "smtp/boundary.h"

#include <errno.h>
#include <sys/random.h>

#include <string_view>

#include "text/format.h"

namespace filecourier::smtp {

Result<std::string> randomBoundary() {
  unsigned char bytes[30];
  for (size_t got = 0; got < sizeof bytes;) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      // An interrupted call stored nothing: got stays and it repeats.
      if (errno == EINTR) continue;
      return Fail("could not read the secure random source: " + ErrnoText(errno));
    }
    got += static_cast<size_t>(n);
  }
  return text::Sprintf("%x", std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

}  // namespace filecourier::smtp
