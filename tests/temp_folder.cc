/*
 * Makes uniquely named temporary folders and reads and writes test files. An empty path_ marks an
 * object that owns no folder, because creation failed or it was moved from; Create and the
 * destructor both test for it.
 */
#include "tests/temp_folder.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

namespace filecourier::fixture {

TempFolder::TempFolder() {
  std::error_code ec;
  std::string pattern = (std::filesystem::temp_directory_path(ec) / "filecourier-XXXXXX").string();
  if (ec) {
    error_ = "temporary folder: " + ec.message();
  } else if (::mkdtemp(pattern.data()) == nullptr) {
    // mkdtemp fills in the XXXXXX in place, so on success pattern holds the real folder path.
    error_ = "mkdtemp " + pattern + ": " + ErrnoText(errno);
  } else {
    path_ = std::move(pattern);
    return;
  }
  ADD_FAILURE() << error_;
}

Result<TempFolder> TempFolder::Create() {
  TempFolder folder;
  if (folder.path_.empty()) return Fail(folder.error_);
  return folder;
}

TempFolder::~TempFolder() {
  if (path_.empty()) return;
  std::error_code ec;
  // The error_code overload reports a failed removal in ec instead of throwing a filesystem_error
  // out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

std::string TempFolder::Write(const std::string& name, const std::string& content) const {
  std::string path = Join(name);
  std::ofstream out(path, std::ios::binary);
  out << content;
  EXPECT_TRUE(out.good()) << "could not write " << path;
  return path;
}

Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail("cannot read " + path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace filecourier::fixture
