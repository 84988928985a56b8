// The journal's own file: opened without following a link and without
// waiting, trusted only when it is a regular file that no one but the
// running user can change, locked for the length of the pass, and replaced
// only through a temporary file that this process created itself.
#ifndef FILECOURIER_JOURNAL_FILE_H_
#define FILECOURIER_JOURNAL_FILE_H_

#include <sys/stat.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "journal/step.h"
#include "base/error.h"
#include "base/unique_fd.h"

namespace filecourier {

// The largest journal read. A journal holds the open messages of a few
// passes; anything this large is not one, and is not read whole.
inline constexpr size_t kMaxJournalSize = size_t{64} << 20;

// A journal file, open for reading and appending and locked.
struct OpenedJournal {
  UniqueFd fd;
  std::string content;  // all of it, as it was when locked
};

// Opens the journal at `path` and takes its lock; creates it holding
// `initial` when there is none. With `read_only`, opens it for reading only
// and creates nothing: a missing journal is then no file (an invalid
// descriptor) and no content. Fails, touching nothing, when the path or
// the file is unfit, with the reason: its folder is writable by others
// without the sticky bit; the path is a symbolic link or not a regular file;
// the file belongs to another user or is writable by group or others; it is
// larger than kMaxJournalSize; another process holds its lock; or a system
// call failed.
Result<OpenedJournal> OpenJournalFile(const std::string& path, std::string_view initial,
                                      bool read_only = false);

// Writes `content` to an exclusively created temporary file beside `path`,
// syncs it, locks it and renames it to `path` (only where nothing is, unless
// `replace`), then syncs the folder. `step` (may be empty) is called after
// the write (kCompactionWritten), the sync (kCompactionSynced) and the
// rename (kCompactionRenamed). Returns the new file, open for appending and
// locked; without `replace`, no file (an invalid descriptor) when one stands
// at `path` by then. When it fails, `path` is as it was.
Result<UniqueFd> WriteJournalFile(const std::string& path, std::string_view content, bool replace,
                                  const JournalHook& step = {});

// Makes a creation, removal or rename in the folder of `path` durable.
Status SyncFolderOf(const std::string& path);

// Syncs `fd`; the failure names `path`.
Status SyncFile(int fd, const std::string& path);

}  // namespace filecourier

#endif  // FILECOURIER_JOURNAL_FILE_H_
