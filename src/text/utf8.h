#ifndef FILECOURIER_TEXT_UTF8_H_
#define FILECOURIER_TEXT_UTF8_H_

#include <string>
#include <string_view>

namespace filecourier::text {

// Returns `text` with every byte that is not part of a valid UTF-8 sequence
// replaced by U+FFFD, one replacement per byte.
std::string ReplaceInvalidUTF8(std::string_view text);

}  // namespace filecourier::text

#endif  // FILECOURIER_TEXT_UTF8_H_
