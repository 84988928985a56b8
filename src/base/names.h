// A table of values and their names, read either way: for the few enums
// whose values have names outside the program (the test hooks' steps).
#ifndef FILECOURIER_BASE_NAMES_H_
#define FILECOURIER_BASE_NAMES_H_

#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

namespace filecourier {

// Returns the name of `value` in `names`; "" when it has none.
template <class T, size_t N>
constexpr std::string_view NameOf(const std::pair<T, std::string_view> (&names)[N], T value) {
  for (const auto& [v, name] : names) {
    if (v == value) return name;
  }
  return "";
}

// Returns the value named `name` in `names`; none when no value has it.
template <class T, size_t N>
constexpr std::optional<T> ValueNamed(const std::pair<T, std::string_view> (&names)[N],
                                      std::string_view name) {
  for (const auto& [value, n] : names) {
    if (n == name) return value;
  }
  return std::nullopt;
}

}  // namespace filecourier

#endif  // FILECOURIER_BASE_NAMES_H_
