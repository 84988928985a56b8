// The journal: what one pass sent, whether the server accepted it and which
// files are disposed of, kept on disk so that the next pass neither mails an
// accepted file again after a crash, a lost reply or a failed move, nor loses
// one. Its format, and why a crash leaves it sound, are described in
// journal/record.h; journal/state.h reads it, journal/decide.h decides with
// it, and journal/file.h keeps its own file safe.
#ifndef FILECOURIER_JOURNAL_JOURNAL_H_
#define FILECOURIER_JOURNAL_JOURNAL_H_

#include <ctime>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/unique_fd.h"
#include "journal/decide.h"
#include "journal/record.h"
#include "journal/state.h"
#include "journal/step.h"

namespace filecourier {

// The journal file of a pass, opened and loaded.
class Journal {
 public:
  using Hook = JournalHook;

  // Opens the journal of `source` at `path` (see OpenJournalFile), creating
  // it when missing, takes its lock for the life of the object, and loads
  // it. An empty file is taken as a new journal. A torn last record is cut
  // off; torn() then says so. A damaged journal is renamed aside to
  // "<path>.damaged-<local time>" (never deleted) and replaced by a new one;
  // damage() then says so. Fails, touching nothing, when the file is unfit,
  // is not a journal of this version, or belongs to another source folder;
  // fails too when it cannot be read, cut, set aside or created. `hook` (may
  // be empty) is called at each step.
  //
  // With `read_only` (a dry run), nothing on disk changes: a missing journal
  // is an empty one and is not created, a torn record is named in torn() but
  // not cut off, a damaged journal is named in damage() and taken as empty
  // but not set aside, and the recording calls below change only the
  // messages in memory.
  static Result<Journal> Open(const std::string& path, const JournalSource& source, Hook hook = {},
                              bool read_only = false);

  // The open messages, in the order they were sent.
  const std::vector<JournalMessage>& messages() const { return messages_; }
  // What was wrong with the journal that was set aside, and its new name;
  // empty when the journal loaded whole.
  const std::string& damage() const { return damage_; }
  // What was cut off the end of the journal; empty when nothing was.
  const std::string& torn() const { return torn_; }

  // Records and syncs that message `id` is about to carry `files`. Any
  // earlier message of unknown outcome is superseded.
  Status Send(const std::string& id, std::vector<JournalFile> files);
  // Records and syncs that the server accepted message `id` at `when`.
  Status Accepted(const std::string& id, std::time_t when);
  // Records that the files `names` of message `id` are done with, in one
  // record. Not synced: a lost done record leaves files that the next pass
  // finds gone or changed, which it treats as done.
  Status Done(const std::string& id, std::span<const std::string> names);
  // Ends the pass: drops what is done from the file (an empty journal is
  // truncated, any other rewritten through a synced temporary file and a
  // rename) or, when nothing was dropped, syncs the done records.
  Status Finish();

 private:
  Journal(std::string path, UniqueFd fd, Hook hook, bool read_only)
      : path_(std::move(path)), fd_(std::move(fd)), hook_(std::move(hook)), read_only_(read_only) {}

  // Takes `parsed`, read from `content`, all of the journal's file; cuts a
  // torn tail off the file.
  Status Load(ParsedJournal parsed, std::string_view content);

  void Step(JournalStep s) const {
    if (hook_) hook_(s);
  }
  // Applies `payload` to messages_, then writes it.
  Status Append(const std::string& payload, bool sync);
  // Appends the record of `payload`, synced when `sync`.
  Status Write(const std::string& payload, bool sync);

  std::string path_;
  UniqueFd fd_;
  Hook hook_;
  bool read_only_;
  std::vector<JournalMessage> messages_;
  std::string header_;  // the header line as the file holds it
  std::string damage_;
  std::string torn_;
  size_t dropped_ = 0;     // messages dropped since the file was last written whole
  bool unsynced_ = false;  // done records written but not synced
};

}  // namespace filecourier

#endif  // FILECOURIER_JOURNAL_JOURNAL_H_
