// Moving a file where no rename reaches (another file system, or another
// mount of the same one): a copy that stands under its name whole, or not
// at all, and survives a crash before the source may go.
#ifndef FILECOURIER_PASS_COPY_H_
#define FILECOURIER_PASS_COPY_H_

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/file_identity.h"

namespace filecourier {

// The steps of a copy, for the test hook that ends the process at one.
enum class CopyStep {
  kCreated,  // the temporary entry exists, empty
  kWritten,  // every byte is in it, not yet synced
  kSynced,   // it is synced, under its temporary name
  kPlaced,   // it stands under its own name; the folder is not yet synced
  kKept,     // the folder is synced: the copy outlives a crash; the source is untouched
};

// Called after each step; may be empty.
using CopyHook = std::function<void(CopyStep)>;

// Returns the step's name as the test hook spells it ("copy-created", ...),
// and the step of a name.
std::string_view CopyStepName(CopyStep step);
std::optional<CopyStep> CopyStepNamed(std::string_view name);

// The prefix of the temporary names of copies: what a pass killed during a
// copy leaves in the destination folder is named so, never as the file.
inline constexpr std::string_view kCopyPrefix = ".filecourier-copy-";

// The copy that CopyNoReplace put in place, or found there.
struct PlacedCopy {
  dev_t dev = 0;
  ino_t ino = 0;
  bool made = false;  // false: an identical copy stood there already
};

// Copies the entry `name` of the folder `from` (descriptors) to `to` in the
// folder `into`: a regular file with its bytes, permission bits and times, a
// symbolic link as the link. The entry must still be the file sent: a link
// whose device and inode are `listed`'s, or a regular file whose identity is
// `opened` and stays so while it is copied. The copy is made under a
// temporary name (kCopyPrefix and random digits) created exclusively,
// synced, renamed to `to` without replacing anything, and the folder
// synced; `step` is called after each step. When `to` already exists, fails
// with the system's "File exists", unless it is an identical copy (a
// regular file of the same size, modification time and bytes, or a link
// with the same target), which is returned unmade. A failure leaves nothing
// of the copy behind and carries the reason alone.
Result<PlacedCopy> CopyNoReplace(int from, const std::string& name, const FileIdentity& listed,
                                 const FileIdentity& opened, int into, const std::string& to,
                                 const CopyHook& step = {});

// Removes the entry `to` of the folder `into` when it is still `copy`, which
// CopyNoReplace made; leaves anything else. A failure carries the reason.
Status RemoveCopy(int into, const std::string& to, const PlacedCopy& copy);

}  // namespace filecourier

#endif  // FILECOURIER_PASS_COPY_H_
