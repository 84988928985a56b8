/*
 * Fills templates by plain text matching: the two builders pair fixed texts with values, and the
 * scan copies through whatever matches none of them.
 */
#include "pass/placeholders.h"

#include "text/format.h"

namespace filecourier {

std::string ReplacePlaceholders(std::string_view tmpl, std::span<const Placeholder> set) {
  std::string out;
  size_t i = 0;
  while (i < tmpl.size()) {
    const Placeholder* found = nullptr;
    for (const Placeholder& p : set) {
      if (tmpl.substr(i).starts_with(p.text)) {
        found = &p;
        break;
      }
    }
    if (found != nullptr) {
      out += found->value;
      // No text in `set` may be empty: it would match at every spot and leave `i` where it is, so
      // the loop would not end.
      i += found->text.size();
    } else {
      out += tmpl[i++];
    }
  }
  return out;
}

std::array<Placeholder, 6> TimePlaceholders(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return {{
      {"{year}", text::Sprintf("%04d", tm.tm_year + 1900)},
      {"{month}", text::Sprintf("%02d", tm.tm_mon + 1)},
      {"{day}", text::Sprintf("%02d", tm.tm_mday)},
      {"{hour}", text::Sprintf("%02d", tm.tm_hour)},
      {"{minute}", text::Sprintf("%02d", tm.tm_min)},
      {"{second}", text::Sprintf("%02d", tm.tm_sec)},
  }};
}

std::array<Placeholder, 2> NamePlaceholders(std::string_view name) {
  size_t dot = name.rfind('.');
  // "a.tar.gz" splits into "a.tar" and ".gz"; ".profile" has an empty stem.
  if (dot == std::string_view::npos) dot = name.size();
  return {{
      {"{orig_filename}", std::string(name.substr(0, dot))},
      {"{orig_fileext}", std::string(name.substr(dot))},
  }};
}

}  // namespace filecourier
