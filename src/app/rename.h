// Renaming without ever replacing a file.
#ifndef FILECOURIER_APP_RENAME_H_
#define FILECOURIER_APP_RENAME_H_

#include <string>

#include "base/error.h"

namespace filecourier {

// Renames `from` to `to` on one file system, failing when `to` exists, so
// that no earlier file is ever destroyed; a link is moved as the link.
// Atomic where the file system supports it, else renameAfterCheck.
Status renameNoReplace(const std::string& from, const std::string& to);

// Renames `from` to `to` when lstat finds no `to`; between the check and the
// rename another process could still create `to`. Never links and unlinks,
// which could leave the file under both names after a crash.
Status renameAfterCheck(const std::string& from, const std::string& to);

}  // namespace filecourier

#endif  // FILECOURIER_APP_RENAME_H_
