// Renaming without ever replacing a file.
#ifndef FILECOURIER_PASS_RENAME_H_
#define FILECOURIER_PASS_RENAME_H_

#include <string>

#include "base/error.h"

namespace filecourier {

// Renames the entry `from` of the folder `from_folder` to `to` in the folder
// `to_folder` (descriptors, or AT_FDCWD), on one file system, failing when
// `to` exists, so that no earlier file is ever destroyed; a link is moved as
// the link. Atomic where the file system supports it, else RenameAtAfterCheck.
// A failure carries the system's reason alone, and the kind kOtherFileSystem
// when `to_folder` lies on another file system or mount.
Status RenameAtNoReplace(int from_folder, const std::string& from, int to_folder,
                         const std::string& to);

// Renames as above when lstat finds no `to`; between the check and the
// rename another process could still create `to`. Never links and unlinks,
// which could leave the file under both names after a crash.
Status RenameAtAfterCheck(int from_folder, const std::string& from, int to_folder,
                          const std::string& to);

}  // namespace filecourier

#endif  // FILECOURIER_PASS_RENAME_H_
