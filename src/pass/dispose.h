// The disposal of sent files: deleting, renaming or moving each one, once
// the server accepted the mail that carried it.
#ifndef FILECOURIER_PASS_DISPOSE_H_
#define FILECOURIER_PASS_DISPOSE_H_

#include <ctime>
#include <functional>
#include <span>
#include <string>

#include "base/clock.h"
#include "base/file_identity.h"
#include "log/log.h"
#include "pass/copy.h"
#include "pass/files.h"
#include "pass/source_folder.h"

namespace filecourier {

// Deletes, renames or moves sent files as `files` says, logging each step;
// on a dry run, logs at info level what it would do instead, and touches
// nothing. A move that no rename can make copies the file and then removes
// it. Keeps references to `files` and `log`, which must outlive it.
class Disposer {
 public:
  // `copy_hook` is called at each step of a copy (tests end the process in it).
  Disposer(const Files& files, log::Logger& log, Clock now, bool dry_run = false,
           CopyHook copy_hook = {})
      : files_(files),
        log_(log),
        now_(std::move(now)),
        dry_run_(dry_run),
        copy_hook_(std::move(copy_hook)) {}

  // Whether sent files are deleted, renamed or moved at all.
  bool Disposes() const;
  // Whether it only tells what it would do.
  bool dry_run() const { return dry_run_; }

  // Deletes, renames or moves each file of `sent` in `folder`, provided its
  // entry is still the one listed and sent; reads the clock once. Returns
  // whether none was left behind (with a warning): true when no disposal is
  // configured. A dry run leaves behind only the files that a real one
  // would leave without trying: a replaced entry, a new name that is not
  // one name.
  bool Dispose(SourceFolder& folder, std::span<const SentFile> sent) const;

 private:
  // Renames or moves `file`, named `new_name` in the place `destination`
  // ("" for the source folder) that the templates give; returns whether it
  // was done.
  bool Move(SourceFolder& folder, const SentFile& file, const std::string& new_name,
            const std::string& destination) const;
  // Moves `file` to `to` in `into`, where no rename reaches: copies it,
  // checks once more that its entry is the one sent, and removes it. A
  // failure takes the copy away again, unless the source may be gone by then,
  // so that the file stays in one place at least.
  Status MoveByCopy(SourceFolder& folder, const SentFile& file, const MadeFolder& into,
                    const std::string& to) const;
  // Logs a warning and returns true when `file` is no longer the one sent.
  bool Replaced(SourceFolder& folder, const SentFile& file) const;

  // Logs on a dry run what would become of the file `name`.
  void Tell(const std::string& name, const std::string& new_name,
            const std::string& destination) const;

  const Files& files_;
  log::Logger& log_;
  Clock now_;
  bool dry_run_;
  CopyHook copy_hook_;
};

}  // namespace filecourier

#endif  // FILECOURIER_PASS_DISPOSE_H_
