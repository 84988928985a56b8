// Creating the destination folder.
#ifndef FILECOURIER_APP_MAKE_FOLDER_H_
#define FILECOURIER_APP_MAKE_FOLDER_H_

#include <string>

#include "base/error.h"

namespace filecourier {

// Makes sure `path` is a folder (following links), creating it and its
// missing parents from the top down with the bits 0750 less the umask.
// A folder that appears meanwhile counts as made. Fails for an empty path
// and where a non-folder stands on the way.
Status makeFolder(const std::string& path);

}  // namespace filecourier

#endif  // FILECOURIER_APP_MAKE_FOLDER_H_
