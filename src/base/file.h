#ifndef FILECOURIER_BASE_FILE_H_
#define FILECOURIER_BASE_FILE_H_

#include <sys/stat.h>

#include <cstddef>
#include <memory>
#include <span>
#include <string>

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
  // Takes `fd` with `identity` and `mode`, its status as just read, named by
  // the path `folder` followed by `name`, each ended by a NUL: views, which
  // must outlive it (a folder's path, ending in "/" or empty, a listing's
  // name and the identity that the caller keeps of the file anyway), so that
  // the many files of one folder carry no copy of its path, nor a second of
  // their status, each.
  File(UniqueFd fd, const char* folder, const char* name, const FileIdentity& identity,
       mode_t mode);

  // Returns the path under which the file was opened.
  std::string name() const;
  int fd() const { return fd_.get(); }
  // Returns the identity and the mode taken when the File was made (all zero
  // if fstat failed then, in which case Changed() fails).
  const FileIdentity& identity() const { return *identity_; }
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
  // What a File that views nothing holds itself.
  struct Own {
    std::string name;
    FileIdentity identity;
    int stat_errno = 0;  // of the fstat that failed
  };

  File(UniqueFd fd, std::unique_ptr<Own> own, mode_t mode);

  UniqueFd fd_;
  mode_t mode_ = 0;
  // The path is folder_ followed by name_, each ended by a NUL.
  const char* folder_ = "";
  const char* name_;
  const FileIdentity* identity_;
  std::unique_ptr<Own> own_;  // none for a File that views its name and status
};

// Reads `file` from where it stands to its end. Fails with the system's
// reason, or "NAME is larger than LIMIT bytes" once more than `limit` bytes
// came, so that a runaway file cannot fill the memory.
Result<std::string> ReadAll(File& file, size_t limit);

}  // namespace filecourier

#endif  // FILECOURIER_BASE_FILE_H_
