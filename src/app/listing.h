// The listing of the source folder.
#ifndef FILECOURIER_APP_LISTING_H_
#define FILECOURIER_APP_LISTING_H_

#include <sys/stat.h>

#include <string>
#include <vector>

#include "base/error.h"

namespace filecourier {

// One entry of the source folder as the listing saw it.
struct sourceEntry {
  std::string name;    // its name in the folder
  struct stat listed;  // lstat of the entry: a link's own status
};

// Returns the regular files and symbolic links of the open folder `folder`
// (`path` names it in failure texts), sorted by name byte by byte. The
// folder is read through a duplicate of its descriptor. Each entry is
// inspected without following links; folders, links to folders, named pipes,
// sockets and devices are left out, and so is an entry that vanished before
// its inspection. A link whose target cannot be inspected (a dangling link)
// is kept, so that opening it reports why. Any other failure fails the
// listing.
Result<std::vector<sourceEntry>> listFiles(int folder, const std::string& path);

}  // namespace filecourier

#endif  // FILECOURIER_APP_LISTING_H_
