// The placeholders of the destination and rename templates.
#ifndef FILECOURIER_PASS_PLACEHOLDERS_H_
#define FILECOURIER_PASS_PLACEHOLDERS_H_

#include <array>
#include <ctime>
#include <span>
#include <string>
#include <string_view>

namespace filecourier {

// A placeholder's text, such as "{year}", and the value written for it.
struct Placeholder {
  std::string_view text;
  std::string value;
};

// Returns `tmpl` scanned once from left to right with every placeholder of
// `set` replaced by its value, matched exactly and case-sensitively. Values
// are never scanned again; where two begin at one spot, the earlier of `set`
// wins.
std::string ReplacePlaceholders(std::string_view tmpl, std::span<const Placeholder> set);

// Returns {year} (at least four digits), {month}, {day}, {hour}, {minute}
// and {second} (two digits each) of `t` in local time.
std::array<Placeholder, 6> TimePlaceholders(std::time_t t);

// Returns {orig_filename} and {orig_fileext} of `name`: the extension runs
// from the last "." to the end, dot included, and is empty without a dot.
std::array<Placeholder, 2> NamePlaceholders(std::string_view name);

}  // namespace filecourier

#endif  // FILECOURIER_PASS_PLACEHOLDERS_H_
