#ifndef FILECOURIER_BASE_FILE_IDENTITY_H_
#define FILECOURIER_BASE_FILE_IDENTITY_H_

#include <sys/stat.h>

#include <ctime>

namespace filecourier {

// What tells one file from another and from an earlier state of itself: the
// device and inode, and the size, modification time and change time, one of
// which differs once the file was written to.
struct FileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  struct timespec mtime {};
  struct timespec ctime {};

  static FileIdentity Of(const struct stat& st);
  bool operator==(const FileIdentity& other) const;
  // Whether the two show the same size, modification time and change time,
  // whatever their device and inode.
  bool SameStamps(const FileIdentity& other) const;
};

}  // namespace filecourier

#endif  // FILECOURIER_BASE_FILE_IDENTITY_H_
