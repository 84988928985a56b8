#ifndef FILECOURIER_TEXT_UTF8_H_
#define FILECOURIER_TEXT_UTF8_H_

#include <string>
#include <string_view>

namespace filecourier::text {

// Returns `text` with every byte that is not part of a valid UTF-8 sequence
// replaced by U+FFFD, one replacement per byte.
std::string ReplaceInvalidUTF8(std::string_view text);

// Returns whether `text` holds a control character that is not in
// `allowed` (ASCII): a byte below 0x20, DEL, or U+0080 to U+009F as a valid
// UTF-8 sequence. A byte that is no part of a valid sequence is no
// character, and passes.
bool HoldsControl(std::string_view text, std::string_view allowed = {});

}  // namespace filecourier::text

#endif  // FILECOURIER_TEXT_UTF8_H_
