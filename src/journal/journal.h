// The journal: what one pass sent, whether the server accepted it and which
// files are disposed of, kept on disk so that the next pass neither mails an
// accepted file again after a crash, a lost reply or a failed move, nor loses
// one. Its format, and why a crash leaves it sound, are described in
// journal/record.h; journal/state.h reads it, journal/decide.h decides with
// it, and journal/file.h keeps its own file safe.
#ifndef FILECOURIER_JOURNAL_JOURNAL_H_
#define FILECOURIER_JOURNAL_JOURNAL_H_

#include <ctime>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/file_identity.h"
#include "base/unique_fd.h"
#include "journal/decide.h"
#include "journal/record.h"
#include "journal/state.h"
#include "journal/step.h"

namespace filecourier {

// The identity of the file that the entry `name` of the source folder leads
// to now; none when the entry is gone.
using JournalLookup = std::function<Result<std::optional<FileIdentity>>(const std::string& name)>;

// The journal file of a pass, opened and loaded.
class Journal {
 public:
  using Hook = JournalHook;

  // Opens the journal of `source` at `path` (see OpenJournalFile), creating
  // it when missing, takes its lock for the life of the object, and loads
  // it. An empty file is taken as a new journal. A torn last record is cut
  // off; torn() then says so. A journal whose records stop being sound at
  // some record goes on from the records before it, as if it had ended
  // there, and one whose header is damaged goes on as a new journal: a copy
  // of the whole file is first kept as "<path>.damaged-<local time>", and
  // damage() says so.
  //
  // A folder is its device and inode. A remount can give it another device
  // number: a journal that names the same path and inode on another device
  // is taken over and stamped with the device of `source` when it holds no
  // open message, or when each file its open messages recorded that
  // `current` still finds is that file (the same inode, size, modification
  // and change time); moved() then says so.
  //
  // Fails, touching nothing, when the file is unfit, is not a journal of
  // this version, or belongs to another source folder (one whose recorded
  // files do not match is); fails too when it cannot be read, cut, kept,
  // rewritten or created. `hook` (may be empty) is called at each step.
  //
  // With `read_only` (a dry run), nothing on disk changes: a missing journal
  // is an empty one and is not created, a torn record is named in torn() but
  // not cut off, damage is named in damage() but no copy is kept and nothing
  // is rewritten, a journal taken over keeps its old header on disk, and the
  // recording calls below change only the messages in memory.
  static Result<Journal> Open(const std::string& path, const JournalSource& source,
                              const JournalLookup& current, Hook hook = {},
                              bool read_only = false);

  // The open messages, in the order they were sent.
  const std::vector<JournalMessage>& messages() const { return messages_; }
  // What was wrong with the journal, the name of its copy, and what the
  // journal went on from; empty when the journal loaded whole.
  const std::string& damage() const { return damage_; }
  // How the source folder's device changed since the journal named it;
  // empty when it did not.
  const std::string& moved() const { return moved_; }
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

  // Takes `parsed`, read from `content`, all of the journal's file; keeps a
  // copy of a damaged file and rewrites it as its sound prefix, or as
  // `header` and the messages when `restamp`; cuts a torn tail off.
  Status Load(ParsedJournal parsed, std::string_view content, const std::string& header,
              bool restamp);
  // Keeps a copy of `content`, the whole damaged file, and replaces the
  // file by `kept`; damage_ says why, with the copy's name and `going_on`.
  Status KeepDamaged(std::string_view content, const std::string& why, std::string_view kept,
                     std::string_view going_on);

  // Replaces the journal's file by one holding `content`, calling `step` as
  // WriteJournalFile does.
  Status Rewrite(std::string_view content, const JournalHook& step = {});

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
  std::string moved_;
  std::string torn_;
  size_t dropped_ = 0;     // messages dropped since the file was last written whole
  bool unsynced_ = false;  // done records written but not synced
};

}  // namespace filecourier

#endif  // FILECOURIER_JOURNAL_JOURNAL_H_
