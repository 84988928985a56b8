#ifndef FILECOURIER_SMTP_BOUNDARY_H_
#define FILECOURIER_SMTP_BOUNDARY_H_

#include <string>

#include "base/error.h"

namespace filecourier::smtp {

// Returns a fresh multipart boundary: 30 bytes from the system's secure
// random source as 60 lowercase hexadecimal digits. Fails when the source
// cannot fill the 30 bytes; never falls back to a predictable boundary.
Result<std::string> randomBoundary();

}  // namespace filecourier::smtp

#endif  // FILECOURIER_SMTP_BOUNDARY_H_
