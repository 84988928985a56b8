/*
 * Adds the offset to the UTC time and breaks the sum down as UTC, which yields the zone's wall
 * clock without consulting any zone data; the local form supplies the current time and its offset.
 */
#include "mime/date.h"

#include <cstdio>
#include <cstdlib>

namespace filecourier::mime {

std::string FormatDate(std::time_t when, long utc_offset) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t shifted = when + utc_offset;
  std::tm t{};
  gmtime_r(&shifted, &t);
  // The sign is printed separately, so the digits come from the magnitude: -12600 gives 210
  // minutes, hence -0330.
  long minutes = std::labs(utc_offset) / 60;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d %c%02ld%02ld", kDays[t.tm_wday],
                t.tm_mday, kMonths[t.tm_mon], t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec,
                utc_offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
  return buf;
}

std::string LocalDate() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return FormatDate(now, local.tm_gmtoff);
}

}  // namespace filecourier::mime
