// Paths as the program makes them: cleaned, joined, and the folder of one.
#ifndef FILECOURIER_BASE_PATH_H_
#define FILECOURIER_BASE_PATH_H_

#include <string>
#include <string_view>

namespace filecourier {

// Returns `path` cleaned lexically: runs of slashes become one, "." elements
// go, ".." removes the element before it (dropped right after the root, kept
// at the start of a relative path), no trailing slash but for "/" itself;
// an empty result is ".".
std::string CleanPath(std::string_view path);

// Returns `folder` and `name` joined with one slash and cleaned; an empty
// part is left out, and two empty parts give "".
std::string JoinPath(std::string_view folder, std::string_view name);

// Returns the folder that holds the entry `path` names, as written: the
// text before its last slash, "/" for an entry of the root, and "." for a
// path without a slash.
std::string FolderOf(std::string_view path);

}  // namespace filecourier

#endif  // FILECOURIER_BASE_PATH_H_
