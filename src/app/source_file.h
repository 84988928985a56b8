// Opening a selected source file.
#ifndef FILECOURIER_APP_SOURCE_FILE_H_
#define FILECOURIER_APP_SOURCE_FILE_H_

#include <string>

#include "base/error.h"
#include "base/file.h"

namespace filecourier {

// Opens the entry `name` of the open folder `folder` (following links) for
// reading, without waiting and without taking a terminal; returns it as the
// file named `path`, or the system's reason. Anything but a regular file or
// a folder fails, so that a link to a named pipe or a device cannot hang the
// pass or be read for ever.
Result<File> openSourceFile(int folder, const std::string& name, std::string path);

}  // namespace filecourier

#endif  // FILECOURIER_APP_SOURCE_FILE_H_
