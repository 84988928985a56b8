// The journal of a pass: the file through which each pass learns what the
// passes before it sent, and what became of it. journal/record.h describes
// the file and why a crash leaves it sound, journal/state.h applies its
// records, journal/decide.h decides with it, and journal/file.h keeps the
// file safe.
//
// Words, each the one name of its notion in the code:
//   open message  a message the journal holds (JournalMessage): sent, and
//                 neither done nor superseded. messages() are the open ones.
//   in doubt      an open message whose acceptance is not recorded: the
//                 server's reply never came, or was never written. Its files,
//                 unchanged, are mailed again under its Message-ID; the next
//                 send record supersedes it.
//   settled       what earlier passes left open is settled at the start of
//                 the next pass, under the source folder's lock and before it
//                 selects: each file of an accepted message still there
//                 unchanged is disposed of without being mailed again, and
//                 what is done is recorded (PassJournal::Settle).
//   done          a file of an accepted message that is disposed of, or gone
//                 or changed since it was sent; a done record says so. A
//                 message whose files are all done is dropped.
//   compaction    rewriting the file as the records of the open messages
//                 alone, at the end of a pass (Compact).
//   sound prefix  the header and the records before the first that cannot
//                 be framed, read or applied: the journal is what they
//                 describe (ParseJournal decides it).
#ifndef FILECOURIER_JOURNAL_JOURNAL_H_
#define FILECOURIER_JOURNAL_JOURNAL_H_

#include <ctime>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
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

// A journal's content as a pass takes it: the state its sound prefix
// describes, and what is set aside.
struct ParsedJournal {
  // The folder the header names; none when the header is damaged, and the
  // whole file is then set aside for a new journal.
  std::optional<JournalSource> source;
  // The open messages that the sound prefix describes.
  std::vector<JournalMessage> messages;
  size_t dropped = 0;  // messages dropped on the way
  size_t header = 0;   // the size of the header line
  size_t sound = 0;    // the size of the sound prefix: what is kept
  // What is set aside, "" when nothing is: in `torn`, a torn last record
  // (cut short, or ending in zero bytes, as a crash during its append leaves
  // it), which is cut off; in `damage`, why anything else that is not sound
  // ("record <N>: <what>", or "header: <what>") is set aside with a copy of
  // the whole file kept.
  std::string torn;
  std::string damage;
};

// Reads `content`, non-empty: the one place that decides what ends the
// sound prefix and what is set aside. Fails, with why, only when `content`
// is not a journal of this version.
Result<ParsedJournal> ParseJournal(std::string_view content);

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

  // The open messages, in the order they were sent. They change only when
  // a recording call below succeeds: one that fails, its record unwritten,
  // leaves them as they were. A call may drop messages, which moves the
  // others, so no reference into them outlives it; `id` may still refer
  // into them.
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
  // message in doubt is superseded.
  Status Send(const std::string& id, std::vector<JournalFile> files);
  // Records and syncs that the server accepted message `id` at `when`.
  Status Accepted(const std::string& id, std::time_t when);
  // Records that the files `names` of message `id` are done with, in one
  // record, which takes `names` rather than a copy. Not synced: a lost done
  // record leaves files that the next pass finds gone or changed, which it
  // treats as done.
  Status Done(const std::string& id, std::vector<std::string> names);
  // Ends the pass with a compaction: drops what was dropped from the file
  // (an empty journal is truncated, any other rewritten through a synced
  // temporary file and a rename) or, when nothing was dropped, syncs the
  // done records.
  Status Compact();

 private:
  Journal(std::string path, UniqueFd fd, Hook hook, bool read_only)
      : path_(std::move(path)), fd_(std::move(fd)), hook_(std::move(hook)), read_only_(read_only) {}

  // Takes `parsed`, read from `content`, all of the journal's file, and does
  // what it decided: keeps a copy of a damaged file and rewrites it as its
  // sound prefix, or as `header` and the messages when `restamp`; cuts a torn
  // tail off.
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
  // Writes `record` (synced when `sync`) and applies it to messages_, as a
  // reading applies it: nothing changes unless it is allowed and written.
  Status Append(JournalRecord record, bool sync);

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
