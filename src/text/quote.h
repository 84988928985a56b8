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

// Appends `s` to `out` with everything that could end, split or overwrite a
// line written as an escape: CR as \r, LF as \n, the other C0 controls and
// DEL as \xNN, C1 controls and the line and paragraph separators (U+2028,
// U+2029) as \uNNNN, and bytes outside valid UTF-8 as \xNN. A tab stays, as
// does everything else, backslashes included: unlike the quoted form this is
// for reading, not for decoding back.
void AppendEscapedLine(std::string& out, std::string_view s);

}  // namespace filecourier::text

#endif  // FILECOURIER_TEXT_QUOTE_H_
