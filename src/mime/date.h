#ifndef FILECOURIER_MIME_DATE_H_
#define FILECOURIER_MIME_DATE_H_

#include <ctime>
#include <string>

namespace filecourier::mime {

// Returns `when` as an RFC 5322 date-time at `utc_offset` seconds east of
// UTC, such as "Mon, 27 Jan 2020 12:23:08 +0100"; a zero offset is +0000.
std::string FormatDate(std::time_t when, long utc_offset);

// Returns the current time in the process's local time zone, formatted.
std::string LocalDate();

}  // namespace filecourier::mime

#endif  // FILECOURIER_MIME_DATE_H_
