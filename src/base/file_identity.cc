/*
 * Copies the identity out of a stat result and compares two of them, by stamps alone or with
 * device and inode as well.
 */
#include "base/file_identity.h"

namespace filecourier {
namespace {
bool SameTime(const struct timespec& a, const struct timespec& b) {
  // Nanoseconds count, so changes within one second can still differ.
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}
}  // namespace

FileIdentity FileIdentity::Of(const struct stat& st) {
  return {.dev = st.st_dev,
          .ino = st.st_ino,
          .size = st.st_size,
          .mtime = st.st_mtim,
          .ctime = st.st_ctim};
}

bool FileIdentity::SameStamps(const FileIdentity& o) const {
  return size == o.size && SameTime(mtime, o.mtime) && SameTime(ctime, o.ctime);
}

bool FileIdentity::operator==(const FileIdentity& o) const {
  return dev == o.dev && ino == o.ino && SameStamps(o);
}

}  // namespace filecourier
