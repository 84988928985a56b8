// Creating the destination folder.
#ifndef FILECOURIER_PASS_MAKE_FOLDER_H_
#define FILECOURIER_PASS_MAKE_FOLDER_H_

#include <string>

#include "base/error.h"
#include "base/unique_fd.h"

namespace filecourier {

// Returns a descriptor (O_PATH) of the folder `path`, made with its missing
// parents one element at a time from the nearest existing one, each with the
// bits 0750 less the umask. Elements are looked up by the system one by one
// from the working folder (or the root), so links and ".." mean what they
// mean on disk. A folder that appears meanwhile counts as made. Fails for an
// empty path and where a non-folder stands on the way.
Result<UniqueFd> MakeFolderPath(const std::string& path);

// Returns a descriptor (O_PATH) of the deepest existing folder on the way to
// `path`: `path` itself when it exists. Fails for an empty path and where a
// non-folder stands on the way.
Result<UniqueFd> OpenNearestFolder(const std::string& path);

}  // namespace filecourier

#endif  // FILECOURIER_PASS_MAKE_FOLDER_H_
