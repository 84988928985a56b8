#ifndef FILECOURIER_BASE_FILE_H_
#define FILECOURIER_BASE_FILE_H_

#include <cstddef>
#include <string>

#include "base/error.h"
#include "base/unique_fd.h"

namespace filecourier {

// An open file for reading, with the path it was opened under (its name).
// Owns its descriptor: destroying or Close()-ing it closes the file.
class File {
 public:
  File(UniqueFd fd, std::string name) : fd_(std::move(fd)), name_(std::move(name)) {}

  // Returns the path under which the file was opened.
  const std::string& name() const { return name_; }
  int fd() const { return fd_.get(); }

  // Reads up to `size` bytes into `buf`; returns the count read, 0 at the end
  // of the file, or a failure with the system's reason ("read NAME: reason").
  Result<size_t> Read(char* buf, size_t size);

  // Closes the file; a failure to close is ignored.
  void Close() { fd_.reset(); }

 private:
  UniqueFd fd_;
  std::string name_;
};

}  // namespace filecourier

#endif  // FILECOURIER_BASE_FILE_H_
