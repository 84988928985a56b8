// The journal: what one pass sent, whether the server accepted it and which
// files are disposed of, kept on disk so that the next pass neither mails an
// accepted file again after a crash, a lost reply or a failed move, nor loses
// one.
//
// The file begins with a header line that names the format and the source
// folder the journal belongs to:
//
//   filecourier-journal 2 <dev> <ino> <source folder as configured>\n
//
// (format 1 had no header). Then follows a log of records, one a line:
//
//   J1 <length> <sha256> <payload>\n
//
// where <length> is the payload's size in bytes (decimal) and <sha256> the
// SHA-256 of the payload (64 lowercase hex digits). Payloads:
//
//   send <id> <count> then <count> times: <dev> <ino> <size> <mtime> <ctime> <name>
//   accepted <id> <seconds since 1970>
//   done <id> <name> [<name>...]
//
// Times are "<seconds>.<nanoseconds>"; the Message-ID, the names and the
// folder are percent-encoded (every byte up to the space, from DEL up, and
// "%").
//
// A journal file only ever appears whole with its header: it is created,
// and rewritten, through a synced temporary file and a rename. Every record
// that protects a step is synced before that step. A crash can therefore
// leave only a prefix of whole records, each of which describes a state the
// pass really reached, plus at worst one torn record at the end: cut short
// (no final line feed) or ending in zero bytes, as a power loss during its
// append leaves it. Such a tail is dropped, since the step it protected never
// began. Damage anywhere else fails a record's length or its checksum: the
// whole journal is then distrusted and set aside, and the pass goes on as if
// it had none, which can mail a file again but never loses one. A file that
// does not begin with the header is no journal of this version and is never
// touched.
#ifndef FILECOURIER_APP_JOURNAL_H_
#define FILECOURIER_APP_JOURNAL_H_

#include <sys/stat.h>

#include <ctime>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/unique_fd.h"

namespace filecourier {

// What tells one file from another and from an earlier state of itself.
struct FileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  struct timespec mtime {};
  struct timespec ctime {};

  static FileIdentity Of(const struct stat& st);
  bool operator==(const FileIdentity& other) const;
};

struct JournalFile {
  std::string name;  // bare name in the source folder
  FileIdentity identity;
  bool done = false;
};

// One message of the journal: sent (outcome unknown) or accepted.
struct JournalMessage {
  std::string message_id;
  std::vector<JournalFile> files;
  bool accepted = false;
  std::time_t accepted_at = 0;
};

// The source folder a journal belongs to: its identity, and its path as the
// configuration wrote it, for messages.
struct JournalSource {
  dev_t dev = 0;
  ino_t ino = 0;
  std::string path;
};

// Returns the header line of a journal of `source`.
std::string JournalHeader(const JournalSource& source);

// Returns `payload` as one record line.
std::string JournalRecord(std::string_view payload);

// Returns the records that bring an empty journal to `messages`.
std::string JournalRecords(std::span<const JournalMessage> messages);

// Returns why `content` (non-empty) is not a journal of this version, to be
// left as it is; "" when it begins as one (with the header's mark and
// version), sound or not.
std::string NotAJournal(std::string_view content);

// A whole journal, read.
struct ParsedJournal {
  JournalSource source;
  // The open messages: a message whose files are all done is dropped, and a
  // message sent without an acceptance is dropped when a later one is sent.
  std::vector<JournalMessage> messages;
  size_t dropped = 0;    // messages dropped on the way
  size_t header = 0;     // the size of the header line
  size_t sound = 0;      // the size of the header and the whole records
  std::string torn;      // why the tail after them was dropped; "" when none was
};

// Reads `content`, which begins as a journal. Returns a failure naming the
// header or the first damaged record (bad length, bad checksum, unknown
// payload, or one that names a message or file never sent); a torn last
// record is dropped and named in `torn`.
Result<ParsedJournal> ParseJournal(std::string_view content);

// What the pass does with one entry of the source folder.
struct JournalDecision {
  enum Kind {
    kNew,        // no open message holds it (or it changed): the normal pass
    kDispose,    // an accepted message holds it unchanged: dispose, never mail
    kMailAgain,  // a message of unknown outcome holds it unchanged: mail again
  };
  Kind kind = kNew;
  const JournalMessage* message = nullptr;  // for kDispose and kMailAgain
};

// The files of the open messages by name, indexed once, so that deciding
// for every entry of a large folder costs one look-up each. Refers to
// `messages`, which must stay as they are while it is used.
class JournalIndex {
 public:
  explicit JournalIndex(std::span<const JournalMessage> messages);
  // Decides for the entry `name` whose file has the identity `current` now.
  JournalDecision Decide(std::string_view name, const FileIdentity& current) const;

 private:
  // In the order the messages were sent.
  std::unordered_map<std::string_view,
                     std::vector<std::pair<const JournalMessage*, const JournalFile*>>>
      files_;
};

// Returns the Message-ID to reuse for a message of exactly `selected` (name
// and identity of each file): that of the message of unknown outcome that
// holds exactly these files unchanged; none otherwise.
std::optional<std::string> ReusableMessageId(
    std::span<const JournalMessage> messages,
    std::span<const std::pair<std::string, FileIdentity>> selected);

// The points of a pass at which the journal acts, for the test hook.
enum class JournalStep {
  kBeforeSend,        // the send record is about to be written
  kSent,              // it is synced; MAIL FROM follows
  kBeforeAccepted,    // the server accepted; the acceptance is not yet written
  kAccepted,          // the acceptance is synced
  kBeforeDone,        // files were disposed of; their done record is not yet written
  kDone,              // it is written
  kBeforeCompaction,   // the disposal is over; the journal is about to be compacted
  kCompactionWritten,  // the temporary file is written, not yet synced
  kCompactionSynced,   // it is synced, not yet renamed over the journal
  kCompactionRenamed,  // it is renamed; the folder is not yet synced
};

// Returns the step's name as the test hook spells it ("before-send", "sent",
// ...), and the step of a name.
std::string_view JournalStepName(JournalStep step);
std::optional<JournalStep> JournalStepNamed(std::string_view name);

// The journal file of a pass, opened and loaded.
class Journal {
 public:
  using Hook = std::function<void(JournalStep)>;

  // Opens the journal of `source` at `path` (see OpenJournalFile), creating
  // it when missing, takes its lock for the life of the object, and loads
  // it. An empty file is taken as a new journal. A torn last record is cut
  // off; torn() then says so. A damaged journal is renamed aside to
  // "<path>.damaged-<local time>" (never deleted) and replaced by a new one;
  // damage() then says so. Fails, touching nothing, when the file is unfit,
  // is not a journal of this version, or belongs to another source folder;
  // fails too when it cannot be read, cut, set aside or created. `hook` (may
  // be empty) is called at each step.
  static Result<Journal> Open(const std::string& path, const JournalSource& source,
                              Hook hook = {});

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
  Journal(std::string path, UniqueFd fd, Hook hook)
      : path_(std::move(path)), fd_(std::move(fd)), hook_(std::move(hook)) {}

  // Takes `parsed`, read from `content`, all of the journal's file; cuts a
  // torn tail off the file.
  Status Load(ParsedJournal parsed, std::string_view content);

  void Step(JournalStep s) const {
    if (hook_) hook_(s);
  }
  // Applies `payload` to messages_, then appends it, synced when `sync`.
  Status Append(const std::string& payload, bool sync);

  std::string path_;
  UniqueFd fd_;
  Hook hook_;
  std::vector<JournalMessage> messages_;
  std::string header_;  // the header line as the file holds it
  std::string damage_;
  std::string torn_;
  size_t dropped_ = 0;     // messages dropped since the file was last written whole
  bool unsynced_ = false;  // done records written but not synced
};

}  // namespace filecourier

#endif  // FILECOURIER_APP_JOURNAL_H_
