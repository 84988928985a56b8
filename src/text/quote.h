#ifndef FILECOURIER_TEXT_QUOTE_H_
#define FILECOURIER_TEXT_QUOTE_H_

#include <string>
#include <string_view>

namespace filecourier::text {

// Appends the quoted form of `s` to `out`: a double quote, each character
// either copied (printable) or escaped, and a closing double quote. Quotes,
// backslashes and every control character are escaped, so the form never
// ends early nor breaks a header line. Bytes outside valid UTF-8 become \xNN.
void AppendQuoted(std::string& out, std::string_view s);

// Returns the quoted form of `s` (what %q prints).
std::string Quote(std::string_view s);

}  // namespace filecourier::text

#endif  // FILECOURIER_TEXT_QUOTE_H_
