// A fresh temporary folder that tests write into; removed with the object.
#ifndef FILECOURIER_TESTS_TEMP_FOLDER_H_
#define FILECOURIER_TESTS_TEMP_FOLDER_H_

#include <string>

#include "base/error.h"

namespace filecourier::fixture {

class TempFolder {
 public:
  // Makes a new folder under the system's temporary folder; when that fails,
  // the test fails and path() stays empty.
  TempFolder();
  // As above, but returns the failure instead.
  static Result<TempFolder> Create();
  TempFolder(TempFolder&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  TempFolder& operator=(TempFolder&&) = delete;
  TempFolder(const TempFolder&) = delete;
  ~TempFolder();

  const std::string& path() const { return path_; }
  // Returns path()/name.
  std::string Join(const std::string& name) const { return path_ + "/" + name; }
  // Creates the file `name` holding `content`; returns its path.
  std::string Write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
  std::string error_;  // why the folder could not be made
};

// Returns the whole content of the file at `path`.
Result<std::string> ReadFile(const std::string& path);

}  // namespace filecourier::fixture

#endif  // FILECOURIER_TESTS_TEMP_FOLDER_H_
