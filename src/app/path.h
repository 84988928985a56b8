// Path joining as every path of the pass is made.
#ifndef FILECOURIER_APP_PATH_H_
#define FILECOURIER_APP_PATH_H_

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

}  // namespace filecourier

#endif  // FILECOURIER_APP_PATH_H_
