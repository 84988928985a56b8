// The listing of the source folder.
#ifndef FILECOURIER_APP_LISTING_H_
#define FILECOURIER_APP_LISTING_H_

#include <string>
#include <vector>

#include "base/error.h"

namespace filecourier {

// Returns the names of the regular files and symbolic links in `folder`,
// sorted byte by byte. Each entry is inspected without following links;
// folders, named pipes, sockets and devices are left out, and so is an entry
// that vanished before its inspection. Any other failure fails the listing.
Result<std::vector<std::string>> listFiles(const std::string& folder);

}  // namespace filecourier

#endif  // FILECOURIER_APP_LISTING_H_
