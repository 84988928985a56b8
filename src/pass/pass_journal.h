// The journal as one pass uses it: settle what earlier passes left open,
// record the send and its acceptance, record what is done.
#ifndef FILECOURIER_PASS_PASS_JOURNAL_H_
#define FILECOURIER_PASS_PASS_JOURNAL_H_

#include <set>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "journal/journal.h"
#include "log/log.h"
#include "mime/mail.h"
#include "pass/dispose.h"
#include "pass/files.h"
#include "pass/source_folder.h"

namespace filecourier {

// The journal as a pass keeps it: what it records around the send, and the
// settling of what earlier passes left open. Keeps references to every
// argument but `journal`, which must outlive it.
class PassJournal {
 public:
  // Opens the journal `files.journal` of the open source `folder`, calling
  // `hook` at each of its steps; for a `dry_run`, for reading only (see
  // Journal::Open). Damage is logged as an error (the journal goes on from
  // its sound records), a torn end as a warning, and a journal taken over
  // from the folder's old device number as an info line, or as a warning
  // when it holds open messages; a journal that cannot be opened is logged
  // as an error and fails, and the pass must then end: it was asked to send
  // only with one.
  static Result<Journal> Open(const Files& files, SourceFolder& folder, Journal::Hook hook,
                              log::Logger& log, bool dry_run = false);

  // What settling left for the pass.
  struct Settlement {
    // The names that this pass must not select.
    std::set<std::string> leave;
    // Whether every file to dispose of was disposed of: not when one could
    // not be inspected, or its disposal failed again.
    bool disposed = true;
  };

  PassJournal(Journal journal, SourceFolder& folder, const Files& files, log::Logger& log,
              const Clock& now, const Disposer& disposer)
      : journal_(std::move(journal)),
        folder_(folder),
        files_(files),
        log_(log),
        now_(now),
        disposer_(disposer) {}

  // Disposes of each file of an accepted message that is still in the source
  // folder unchanged, without mailing it again, and logs it at info level.
  // The names to leave are those files, whether their disposal succeeded or
  // failed again, and files that cannot be inspected.
  Settlement Settle();

  // Records that a message from `sender` is about to carry `files` and sets
  // the Message-ID of `options` to the one recorded: that of the earlier
  // message in doubt with exactly these files, unchanged; a fresh
  // one otherwise. Fails (logged) when the record cannot be written: nothing
  // may be sent.
  Status Send(std::span<const SentFile> files, const std::string& sender,
              mime::SendOptions& options);

  // The message in doubt that an earlier pass left (the server's
  // reply to it never came, or was never recorded); none when there is none.
  // Valid until the next Send.
  const JournalMessage* InDoubt() const;

  // Records that the server accepted the message of Send; a failure is logged.
  void Accepted();

  // After the disposal of the files of the message of Send, once accepted:
  // records each one that no longer stands in the source folder as done (or
  // every one, when no disposal is configured).
  void Done();

  // Ends the pass with the journal's compaction.
  void Finish();

 private:
  // Returns the names of the files among `files` to record as done: each
  // not yet done that is gone from the source folder or is another file now
  // (every one, when no disposal is configured).
  std::vector<std::string> DoneNames(std::span<const JournalFile> files) const;

  // Logs a failure to write the journal.
  void LogWriteFailure(const Status& status);

  Journal journal_;
  SourceFolder& folder_;
  const Files& files_;
  log::Logger& log_;
  const Clock& now_;
  const Disposer& disposer_;
  std::string sent_id_;  // the Message-ID of Send; empty before
};

}  // namespace filecourier

#endif  // FILECOURIER_PASS_PASS_JOURNAL_H_
