// The state a journal's records describe: the open messages and their files,
// built by applying the records in order. The record format is described in
// journal/record.h.
#ifndef FILECOURIER_JOURNAL_STATE_H_
#define FILECOURIER_JOURNAL_STATE_H_

#include <cstddef>
#include <ctime>
#include <span>
#include <string>
#include <string_view>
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

// One message of the journal: sent (outcome unknown) or accepted.
struct JournalMessage {
  std::string message_id;
  std::vector<JournalFile> files;
  bool accepted = false;
  std::time_t accepted_at = 0;
};

// The payloads of the three records.
std::string SendPayload(const JournalMessage& m);
std::string AcceptedPayload(const std::string& id, std::time_t when);
std::string DonePayload(const std::string& id, std::span<const std::string> names);

// Applies one record's payload to `messages`; adds what it drops to
// `dropped`. Fails, leaving `messages` as they were, on a payload that is
// malformed or names a message or file never sent.
Status ApplyPayload(std::vector<JournalMessage>& messages, std::string_view payload,
                    size_t& dropped);

// Adds `sent`, the message of a send record, to `messages` as ApplyPayload
// would from its payload, without reading it back.
void AddSentMessage(std::vector<JournalMessage>& messages, JournalMessage sent, size_t& dropped);

// Marks the files `names` of `message` (none: message `id` is not open)
// done, as a done record would; fails, marking none, when the message is not
// open or not accepted, or a name is none of its files.
Status MarkDone(JournalMessage* message, std::string_view id, std::span<const std::string> names);

// Drops `message`, one of `messages`, and counts it in `dropped` when it is
// accepted and all its files are done.
void DropIfDone(std::vector<JournalMessage>& messages,
                std::vector<JournalMessage>::iterator message, size_t& dropped);

// Returns the records that bring an empty journal to `messages`.
std::string JournalRecords(std::span<const JournalMessage> messages);

// A whole journal, read.
struct ParsedJournal {
  JournalSource source;
  // The open messages: a message whose files are all done is dropped, and a
  // message sent without an acceptance is dropped when a later one is sent.
  std::vector<JournalMessage> messages;
  size_t dropped = 0;  // messages dropped on the way
  size_t header = 0;   // the size of the header line
  size_t sound = 0;    // the size of the header and the sound records before the rest
  // Why the rest was dropped, "" when there is none: a torn last record
  // (cut short, or ending in zero bytes) in `torn`; any other record that is
  // not sound (bad framing or checksum, an unknown kind, or one that the
  // records before it do not allow) in `damage`, "record <N>: <what>".
  std::string torn;
  std::string damage;
};

// Reads `content`, which begins as a journal: `messages` are what its
// longest sound prefix of records describes. Fails only on a header that is
// cut short or malformed.
Result<ParsedJournal> ParseJournal(std::string_view content);

}  // namespace filecourier

#endif  // FILECOURIER_JOURNAL_STATE_H_
