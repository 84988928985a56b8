#ifndef FILECOURIER_MIME_BOUNDARY_H_
#define FILECOURIER_MIME_BOUNDARY_H_

#include <cstddef>
#include <string>

#include "base/error.h"

namespace filecourier::mime {

// Returns `count` bytes from the system's secure random source as 2 * `count`
// lowercase hexadecimal digits. Fails when the source cannot fill them.
Result<std::string> RandomHex(size_t count);

// Returns a fresh multipart boundary: 30 bytes from the system's secure
// random source as 60 lowercase hexadecimal digits. Fails when the source
// cannot fill the 30 bytes; never falls back to a predictable boundary.
Result<std::string> randomBoundary();

}  // namespace filecourier::mime

#endif  // FILECOURIER_MIME_BOUNDARY_H_
