// The media-type file parser on any file content: loading never fails, and
// every type it hands out is one header token run (no white space, no
// control character), so it cannot break the Content-Type line.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/unique_fd.h"
#include "fuzz/check.h"
#include "mime/mimetypes.h"

using fuzz::Check;

namespace {

// Whether `type` can stand in a header line: printable ASCII, a space only
// before a parameter, a slash neither first nor last in the type itself.
bool Sound(std::string_view type) {
  for (unsigned char c : type) {
    if (c < 0x20 || c >= 0x7F) return false;
  }
  std::string_view head = type.substr(0, type.find(';'));
  if (head.empty() || head.find(' ') != std::string_view::npos) return false;
  return !head.starts_with('/') && !head.ends_with('/');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  filecourier::UniqueFd fd(memfd_create("mime.types", MFD_CLOEXEC));
  Check(fd.valid());
  for (size_t done = 0; done < size;) {
    ssize_t n = ::write(fd.get(), data + done, size - done);
    Check(n > 0);
    done += static_cast<size_t>(n);
  }
  std::string path = "/proc/self/fd/" + std::to_string(fd.get());
  const std::string_view paths[] = {path};
  auto table = filecourier::mime::MediaTypes::Load(paths);

  // Look up every word of the input as an extension, and a few known ones.
  std::string_view in(reinterpret_cast<const char*>(data), size);
  for (size_t i = 0; i < in.size();) {
    size_t end = in.find_first_of(" \t\r\n", i);
    if (end == std::string_view::npos) end = in.size();
    if (end > i) {
      std::string_view type = table.Lookup("." + std::string(in.substr(i, end - i)));
      if (!type.empty()) Check(Sound(type));
    }
    i = end + 1;
  }
  for (std::string_view ext : {".pdf", ".txt", ".PDF", ".html", ""}) {
    std::string_view type = table.Lookup(ext);
    if (!type.empty()) Check(Sound(type));
  }
  return 0;
}
