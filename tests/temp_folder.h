// A fresh temporary folder that tests write into; removed with the object.
#ifndef FILECOURIER_TESTS_TEMP_FOLDER_H_
#define FILECOURIER_TESTS_TEMP_FOLDER_H_

#include <string>

#include "base/error.h"

namespace filecourier::fixture {

class TempFolder {
 public:
  // Makes a new folder under the system's temporary folder.
  static Result<TempFolder> Create();
  TempFolder(TempFolder&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  TempFolder& operator=(TempFolder&&) = delete;
  TempFolder(const TempFolder&) = delete;
  ~TempFolder();

  const std::string& path() const { return path_; }
  // Returns path()/name.
  std::string Join(const std::string& name) const { return path_ + "/" + name; }

 private:
  explicit TempFolder(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

}  // namespace filecourier::fixture

#endif  // FILECOURIER_TESTS_TEMP_FOLDER_H_
