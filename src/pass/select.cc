#include "pass/select.h"

#include <dirent.h>
#include <sys/resource.h>

#include <cstdint>

#include "text/utf8.h"

namespace filecourier {
namespace {

// Descriptors kept free for what the send opens besides the files: the
// connection, the TLS certificate store, name lookups, the media-type file.
constexpr size_t kSpareDescriptors = 32;

}  // namespace

Selection SelectFiles(Listing listing, const RE2& filter, const std::set<std::string>& skip,
                      size_t room, log::Logger& log) {
  Selection selection;
  selection.names = std::move(listing.names);
  // Kept in place: the listing of a large folder is not copied.
  selection.entries = std::move(listing.entries);
  std::erase_if(selection.entries, [&](const SourceEntry& entry) {
    if (!skip.empty() && skip.contains(std::string(entry.name))) return true;
    // RE2 takes its input as UTF-8, where a stray byte (a Latin-1 name) would
    // match no "." or "[^x]"; searched as U+FFFD, such names match as well.
    if (!RE2::PartialMatch(text::ReplaceInvalidUTF8(entry.name), filter)) return true;
    log.Debugf("main.app.run: Source file %q matches filter", entry.name);
    return false;
  });
  // Past the open-file limit every pass would fail for ever; the files that
  // do not fit wait for the next pass.
  if (selection.entries.size() > room) {
    selection.left = selection.entries.size() - room;
    if (room == 0) {
      // No later pass does better: this one fails, and says how to mend it.
      log.Errorf(
          "Open-file limit reached: none of the %d matching files can be opened; raise the "
          "limit of open files (ulimit -n, LimitNOFILE=)",
          selection.left);
    } else {
      log.Infof("Open-file limit reached: %d matching files are left for the next pass",
                selection.left);
    }
    selection.entries.resize(room);
  }
  return selection;
}

int64_t AgeAt(const FileIdentity& identity, std::time_t start) {
  const timespec& m = identity.mtime;
  const timespec& c = identity.ctime;
  const timespec& last =
      (c.tv_sec > m.tv_sec || (c.tv_sec == m.tv_sec && c.tv_nsec > m.tv_nsec)) ? c : m;
  return static_cast<int64_t>(start) - last.tv_sec - (last.tv_nsec > 0 ? 1 : 0);
}

size_t OpenFileRoom() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return SIZE_MAX;
  size_t used = 0;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++used;
  }
  closedir(dir);
  const size_t reserved = used - 1 + kSpareDescriptors;  // less the count's own
  return limit.rlim_cur > reserved ? limit.rlim_cur - reserved : 0;
}

}  // namespace filecourier
