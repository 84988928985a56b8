#include "tests/temp_folder.h"

#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace filecourier::fixture {

Result<TempFolder> TempFolder::Create() {
  std::error_code ec;
  std::string pattern = (std::filesystem::temp_directory_path(ec) / "filecourier-XXXXXX").string();
  if (ec) return Fail("temporary folder: " + ec.message());
  if (::mkdtemp(pattern.data()) == nullptr) return Fail("mkdtemp " + pattern + ": " + ErrnoText(errno));
  return TempFolder(std::move(pattern));
}

TempFolder::~TempFolder() {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace filecourier::fixture
