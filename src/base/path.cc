/*
 * Cleans, joins and splits paths as text, without asking the file system. CleanPath keeps a stack
 * of elements that ".." pops, and JoinPath leaves doubled slashes to it.
 */
#include "base/path.h"

#include <vector>

namespace filecourier {

std::string CleanPath(std::string_view path) {
  const bool rooted = path.starts_with('/');
  std::vector<std::string_view> elements;
  size_t leading_dotdots = 0;  // ".." elements that no earlier element absorbed
  while (!path.empty()) {
    size_t slash = path.find('/');
    std::string_view element = path.substr(0, slash);
    path.remove_prefix(slash == std::string_view::npos ? path.size() : slash + 1);
    if (element.empty() || element == ".") continue;
    if (element != "..") {
      elements.push_back(element);
    } else if (elements.size() > leading_dotdots) {
      // Kept ".." elements stand only at the front, so the last element here is a real name.
      elements.pop_back();
    } else if (!rooted) {
      // In "a/b/../../.." the first two ".." pop b and a; the third finds nothing to pop and
      // stays. After a root it is dropped.
      elements.push_back(element);
      ++leading_dotdots;
    }
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < elements.size(); ++i) {
    if (i > 0) out += '/';
    out.append(elements[i]);
  }
  return out.empty() ? "." : out;
}

std::string JoinPath(std::string_view folder, std::string_view name) {
  if (folder.empty() && name.empty()) return "";
  if (folder.empty()) return CleanPath(name);
  if (name.empty()) return CleanPath(folder);
  std::string joined(folder);
  joined += '/';
  joined.append(name);
  return CleanPath(joined);
}

std::string FolderOf(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return slash == 0 ? "/" : std::string(path.substr(0, slash));
}

}  // namespace filecourier
