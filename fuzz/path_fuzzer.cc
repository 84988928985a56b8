// Lexical path cleaning: the result is clean, cleaning it again changes
// nothing, and joining equals cleaning the text joined with a slash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/path.h"
#include "fuzz/check.h"

using fuzz::Check;

using filecourier::CleanPath;
using filecourier::JoinPath;

namespace {

// Whether `p` has the shape CleanPath promises.
bool IsClean(std::string_view p) {
  if (p.empty()) return false;
  if (p == "." || p == "/") return true;
  if (p.ends_with('/') || p.find("//") != std::string_view::npos) return false;
  bool absolute = p.starts_with('/');
  std::string_view rest = absolute ? p.substr(1) : p;
  bool leading_dotdot = true;  // ".." may only open a relative path
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view elem = rest.substr(0, slash);
    if (elem == ".") return false;
    if (elem == "..") {
      if (absolute || !leading_dotdot) return false;
    } else {
      leading_dotdot = false;
    }
    rest = slash == std::string_view::npos ? "" : rest.substr(slash + 1);
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string clean = CleanPath(in);
  Check(IsClean(clean));
  Check(CleanPath(clean) == clean);
  Check(in.starts_with('/') == clean.starts_with('/'));

  // The first NUL splits folder and name.
  size_t cut = in.find('\0');
  if (cut != std::string_view::npos) {
    std::string_view folder = in.substr(0, cut), name = in.substr(cut + 1);
    std::string joined = JoinPath(folder, name);
    if (folder.empty() && name.empty()) {
      Check(joined.empty());
    } else if (folder.empty() || name.empty()) {
      Check(joined == CleanPath(folder.empty() ? name : folder));
    } else {
      Check(joined == CleanPath(std::string(folder) + "/" + std::string(name)));
    }
  }
  return 0;
}
