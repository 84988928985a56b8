// The selection: which listed files a pass mails.
#ifndef FILECOURIER_PASS_SELECT_H_
#define FILECOURIER_PASS_SELECT_H_

#include <re2/re2.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <set>
#include <string>
#include <vector>

#include "base/file_identity.h"
#include "log/log.h"
#include "pass/source_folder.h"

namespace filecourier {

// The entries a pass opens and mails, and how many more matched.
struct Selection {
  std::vector<char> names;  // of the listing: the entries point into them
  std::vector<SourceEntry> entries;
  size_t left = 0;  // matching files beyond the open-file room
};

// Returns the entries of `listing` whose names `filter` finds, but for those
// of `skip`, in the listing's order and at most `room` of them; logs each
// match at debug level and the files left over at info level, or as an
// error when `room` is 0, since no pass would send any.
Selection SelectFiles(Listing listing, const RE2& filter, const std::set<std::string>& skip,
                      size_t room, log::Logger& log);

// Returns the whole seconds, rounded down, from the last change of the file
// `identity` to `start`: from the later of its modification time and its
// change time. A write moves both; a time stamp set by hand (touch, cp -p)
// moves the change time to now. Negative when the file changed after
// `start`. Rounded down, an age never passes for more than it is.
int64_t AgeAt(const FileIdentity& identity, std::time_t start);

// Returns how many more files this process may hold open, some descriptors
// kept for what the send opens besides the files; SIZE_MAX when there is no
// limit or the count is unknown.
size_t OpenFileRoom();

}  // namespace filecourier

#endif  // FILECOURIER_PASS_SELECT_H_
