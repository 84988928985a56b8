/*
 * Fills a buffer from the kernel's random source and hex-encodes it, for both multipart boundaries
 * and Message-IDs.
 */
#include "mime/boundary.h"

#include <errno.h>
#include <sys/random.h>

#include "text/format.h"

namespace filecourier::mime {

Result<std::string> RandomHex(size_t count) {
  std::string bytes(count, '\0');
  for (size_t got = 0; got < count;) {
    // May return fewer bytes than asked, so each pass requests only the rest.
    ssize_t n = ::getrandom(bytes.data() + got, count - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail("could not read the secure random source: " + ErrnoText(errno));
    }
    got += static_cast<size_t>(n);
  }
  return text::Sprintf("%x", bytes);
}

Result<std::string> randomBoundary() { return RandomHex(30); }

}  // namespace filecourier::mime
