// A fresh folder under the test temp folder, removed with all it holds.
#ifndef FILECOURIER_TESTS_TEMP_DIR_H_
#define FILECOURIER_TESTS_TEMP_DIR_H_

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace filecourier {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = testing::TempDir() + "filecourierXXXXXX";
    if (mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
    EXPECT_FALSE(path_.empty()) << "mkdtemp failed";
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }

  const std::string& path() const { return path_; }

  // Creates the file `name` in the folder with `content`; returns its path.
  std::string Write(const std::string& name, const std::string& content) const {
    std::string path = path_ + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

 private:
  std::string path_;
};

}  // namespace filecourier

#endif  // FILECOURIER_TESTS_TEMP_DIR_H_
