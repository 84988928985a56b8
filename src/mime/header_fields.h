// The header fields whose text comes from outside the program: the address
// lists and the Subject from the configuration, and an attachment's name
// from the folder. Each is returned as its lines (a field folded into
// several lines, RFC 5322 section 2.2.3), each line ended by CR LF, and
// every line is ASCII: a text that is not goes in an encoded form that
// readers decode back to it, because a mail that is not sent with
// SMTPUTF8 must carry none but ASCII in its header (RFC 6532 section 3).
#ifndef FILECOURIER_MIME_HEADER_FIELDS_H_
#define FILECOURIER_MIME_HEADER_FIELDS_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace filecourier::mime {

// Returns "Field: a, b, c", the entries joined as an address-list (RFC 5322
// section 3.4). A field longer than a line of 998 octets is folded at the
// separators' spaces into lines of up to 78 (as many entries as fit, at
// least one); one that fits stays whole. The entries are written as they
// are.
std::string AddressLine(std::string_view field, const std::vector<std::string>& list);

// Returns the Subject field. An ASCII Subject is written as it is when it
// fits a line of 998 octets; a longer one is folded before white space into
// lines of up to 78 where its words allow, and goes as "B" encoded words
// when a word is too long for any line. A Subject with any other byte goes
// as RFC 2047 encoded words in UTF-8, "B" or "Q" (whichever makes the
// shorter field), one word of whole characters per line of at most 78.
// Decoded, every form gives the Subject back exactly, white space included.
std::string SubjectLine(std::string_view subject);

// Returns the Content-Disposition field of an attachment named `name`. A
// name of printable ASCII without '"', '\' or "=?" goes as a quoted string,
// which every reader takes as it is. Any other name goes in the RFC 2231
// form, percent-encoded, declared as UTF-8, or as Latin-1 (where every byte
// is a character) when it is not valid UTF-8: on one line when that fits in
// 78, else in numbered continuations of lines of at most 78, cut between
// whole characters so that each decodes on its own.
std::string DispositionLine(std::string_view name);

// Returns DispositionLine(name).size(), for a usual name without making the
// line.
size_t DispositionLineSize(std::string_view name);

}  // namespace filecourier::mime

#endif  // FILECOURIER_MIME_HEADER_FIELDS_H_
