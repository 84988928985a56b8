// Placeholder replacement against a slower reference: the template is
// scanned once, the first placeholder of the set that starts at a spot wins,
// and values are never scanned again. The input is "template NUL file name
// NUL time".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "pass/placeholders.h"
#include "fuzz/check.h"

using fuzz::Check;

using filecourier::Placeholder;

namespace {

// At each position this tries the set in order and takes the first text that matches there, even
// if a later one is longer. No text may be empty, since a match on it would leave `i` where it is
// and the loop would never end.
std::string Reference(std::string_view tmpl, const std::vector<Placeholder>& set) {
  std::string out;
  size_t i = 0;
  while (i < tmpl.size()) {
    size_t best = set.size();
    for (size_t k = 0; k < set.size() && best == set.size(); ++k) {
      const auto& t = set[k].text;
      // The length test comes first so that memcmp stays inside the template; `i` is below its
      // size, so the subtraction cannot wrap.
      if (tmpl.size() - i >= t.size() && std::memcmp(tmpl.data() + i, t.data(), t.size()) == 0)
        best = k;
    }
    if (best == set.size()) {
      out.push_back(tmpl[i]);
      ++i;
    } else {
      out.append(set[best].value);
      i += set[best].text.size();
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t cut = in.find('\0');
  std::string_view tmpl = in.substr(0, cut);
  std::string_view name = cut == std::string_view::npos ? "" : in.substr(cut + 1);
  size_t cut2 = name.find('\0');
  // Taken before `name` is cut below, because the time bytes lie behind the second NUL. Further
  // NULs stay in `rest`.
  std::string_view rest = cut2 == std::string_view::npos ? "" : name.substr(cut2 + 1);
  name = name.substr(0, cut2);

  auto names = filecourier::NamePlaceholders(name);
  Check(names[0].text == "{orig_filename}" && names[1].text == "{orig_fileext}");
  Check(names[0].value + names[1].value == name);
  const std::string& ext = names[1].value;
  // Together these checks force a split at the last dot: "a.tar.gz" must give "a.tar" and ".gz".
  Check(ext.empty() || (ext[0] == '.' && ext.find('.', 1) == std::string::npos));
  if (ext.empty()) Check(name.find('.') == std::string_view::npos);

  int64_t seconds = 0;
  // Fewer than eight bytes leave the others zero, and bytes past the eighth are ignored.
  std::memcpy(&seconds, rest.data(), std::min(rest.size(), sizeof seconds));
  auto times = filecourier::TimePlaceholders(static_cast<std::time_t>(seconds));
  Check(times[0].value.size() >= 4);

  std::vector<Placeholder> set(times.begin(), times.end());
  set.insert(set.end(), names.begin(), names.end());
  Check(filecourier::ReplacePlaceholders(tmpl, set) == Reference(tmpl, set));
  return 0;
}
