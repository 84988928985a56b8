#ifndef FILECOURIER_BASE_FILE_H_
#define FILECOURIER_BASE_FILE_H_

#include <sys/stat.h>

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/error.h"
#include "base/file_identity.h"
#include "base/unique_fd.h"

namespace filecourier {

// An open file for reading, with the path it was opened under (its name) and
// its status as of the opening. Owns its descriptor: destroying or Close()-ing
// it closes the file.
class File {
 public:
  // Takes `fd` and reads its status now; see identity().
  File(UniqueFd fd, std::string name);
  // Takes `fd` with `st`, its status as just read.
  File(UniqueFd fd, std::string name, const struct stat& st);
  // Takes `fd` with `st`, named by the path `folder` followed by `name`:
  // views, which must outlive it (a folder's path, ending in "/" or empty,
  // and a listing's name), so that the many files of one folder carry no
  // copy of its path each.
  File(UniqueFd fd, std::string_view folder, std::string_view name, const struct stat& st);

  // Returns the path under which the file was opened.
  std::string name() const;
  int fd() const { return fd_.get(); }
  // Returns the identity and the mode taken when the File was made (all zero
  // if fstat failed then, in which case Changed() fails).
  const FileIdentity& identity() const { return identity_; }
  mode_t mode() const { return mode_; }

  // Reads up to `size` bytes into `buf`; returns the count read, 0 at the end
  // of the file, or a failure with the system's reason ("read NAME: reason").
  Result<size_t> Read(char* buf, size_t size);

  // Returns whether the file's size, modification time or change time
  // differ from those it had when opened, or a failure with the system's
  // reason ("stat NAME: reason") when they cannot be read.
  Result<bool> Changed() const;

  // Closes the file; a failure to close is ignored.
  void Close() { fd_.reset(); }
  // Closes every file of `files` as Close() does, a run of consecutive
  // descriptors in one system call: a mail of many small files pays for
  // each call.
  static void CloseAll(std::span<File> files);

 private:
  UniqueFd fd_;
  // The path: whole, or a folder's and a name's views.
  std::variant<std::string, std::pair<std::string_view, std::string_view>> name_;
  FileIdentity identity_;
  mode_t mode_ = 0;
  int stat_errno_ = 0;
};

// Reads `file` from where it stands to its end. Fails with the system's
// reason, or "NAME is larger than LIMIT bytes" once more than `limit` bytes
// came, so that a runaway file cannot fill the memory.
Result<std::string> ReadAll(File& file, size_t limit);

}  // namespace filecourier

#endif  // FILECOURIER_BASE_FILE_H_
