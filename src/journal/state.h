// The state a journal's records describe: the open messages and their files,
// built by applying the records in order, as values. The record format is
// described in journal/record.h.
#ifndef FILECOURIER_JOURNAL_STATE_H_
#define FILECOURIER_JOURNAL_STATE_H_

#include <cstddef>
#include <ctime>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/file_identity.h"
#include "journal/record.h"

namespace filecourier {

struct JournalFile {
  std::string name;  // bare name in the source folder
  FileIdentity identity;
  bool done = false;
};

// One open message: in doubt, or accepted.
struct JournalMessage {
  std::string message_id;
  std::vector<JournalFile> files;
  bool accepted = false;
  std::time_t accepted_at = 0;
};

// The three kinds of record, as their payloads say.
struct SendRecord {  // message `message_id` is about to carry `files`
  std::string message_id;
  std::vector<JournalFile> files;
};
struct AcceptedRecord {  // the server accepted it at `when`
  std::string message_id;
  std::time_t when = 0;
};
struct DoneRecord {  // its files `names` are done
  std::string message_id;
  std::vector<std::string> names;
};
using JournalRecord = std::variant<SendRecord, AcceptedRecord, DoneRecord>;

// Returns the payload of `record`.
std::string Payload(const JournalRecord& record);
// Passes the payload of `record` to `piece` in pieces: a send record's a
// file at a time, a done record's a name at a time.
void PayloadOf(const JournalRecord& record, const PayloadPiece& piece);

// Reads a payload; fails on one that is malformed or of an unknown kind.
Result<JournalRecord> ParseRecord(std::string_view payload);

// Applies `record` to `messages`, the open messages, and adds the messages
// it drops to `dropped`: a send record drops every message in doubt, and a
// message whose files are all done is dropped. Fails, leaving both as they
// were, on a record that `messages` do not allow (an acceptance or a done
// record of a message that is not open, a second acceptance, a done record
// of a message in doubt, of no file or of a file the message did not
// carry), or when `commit` fails: `commit` (may be empty) is called once the
// record is found allowed, before anything changes, and before anything is
// taken from `record`, which it may read.
Status Apply(std::vector<JournalMessage>& messages, JournalRecord&& record, size_t& dropped,
             const std::function<Status()>& commit = {});

// Returns the records that bring an empty journal to `messages`.
std::string JournalRecords(std::span<const JournalMessage> messages);

}  // namespace filecourier

#endif  // FILECOURIER_JOURNAL_STATE_H_
