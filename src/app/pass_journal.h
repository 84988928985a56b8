// The journal as one pass uses it: settle what earlier passes left open,
// record the send and its acceptance, record what is done.
#ifndef FILECOURIER_APP_PASS_JOURNAL_H_
#define FILECOURIER_APP_PASS_JOURNAL_H_

#include <set>
#include <span>
#include <string>
#include <vector>

#include "journal/journal.h"
#include "app/source_folder.h"
#include "base/error.h"
#include "base/file.h"
#include "smtp/config.h"

namespace filecourier {

class appState;

class PassJournal {
 public:
  // Opens the configured journal. A damaged one is logged as an error and
  // set aside; a journal that cannot be opened is logged as an error and
  // fails, and the pass must then end: it was asked to send only with one.
  // `folder` is the open source folder, which must outlive the object.
  static Result<PassJournal> Open(appState& app, SourceFolder& folder);

  // Disposes of each file of an accepted message that is still in the source
  // folder unchanged, without mailing it again, and logs it at info level.
  // Returns the names that this pass must not select: those files, whether
  // their disposal succeeded or failed again, and files that cannot be
  // inspected.
  std::set<std::string> Settle();

  // Records that a message is about to carry `files` (opened from `entries`)
  // and sets the Message-ID of `options` to the one recorded: that of the earlier
  // message of unknown outcome with exactly these files, unchanged; a fresh
  // one otherwise. Fails (logged) when the record cannot be written: nothing
  // may be sent.
  Status Send(std::span<const SourceEntry> entries, std::span<const File> files,
              smtp::SendOptions& options);

  // Records that the server accepted the message of Send; a failure is logged.
  void Accepted();

  // After the disposal of the accepted message's files: records each one
  // that no longer stands in the source folder as sent (or every one, when
  // no disposal is configured), then compacts the journal.
  void Finish();

 private:
  PassJournal(appState& app, SourceFolder& folder, Journal journal)
      : app_(&app), folder_(&folder), journal_(std::move(journal)) {}

  // Records as done each file of message `id` among `names` that is gone from
  // the source folder or is another file now.
  void RecordDone(const std::string& id, std::span<const JournalFile> files);

  appState* app_;
  SourceFolder* folder_;
  Journal journal_;
  std::string sent_id_;  // the Message-ID of Send; empty before
};

}  // namespace filecourier

#endif  // FILECOURIER_APP_PASS_JOURNAL_H_
