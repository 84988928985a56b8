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
// began. Any other record that is not sound (stale bytes a file system kept
// after a power loss, a stray write, an edit) ends what is read: the journal
// is what the records before it describe, as if the file had ended there.
// That can only understate what happened (a lost acceptance sends the files
// again under their Message-ID, a lost done record tries a disposal again),
// so it never loses a file. A copy of the whole file is kept for whoever
// looks into it. A file that does not begin with the header is no journal of
// this version and is never touched.
#ifndef FILECOURIER_JOURNAL_RECORD_H_
#define FILECOURIER_JOURNAL_RECORD_H_

#include <sys/stat.h>

#include <charconv>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace filecourier {

// The source folder a journal belongs to: its identity, and its path as the
// configuration wrote it, for messages.
struct JournalSource {
  dev_t dev = 0;
  ino_t ino = 0;
  std::string path;
};

// Returns the header line of a journal of `source`.
std::string JournalHeader(const JournalSource& source);

// Returns `payload` framed as one record line.
std::string FrameRecord(std::string_view payload);

// Takes the pieces of a payload, in order.
using PayloadPiece = std::function<void(std::string_view piece)>;
// Passes the pieces of one payload to the function it is given; the same
// pieces each time it is called.
using PayloadPieces = std::function<void(const PayloadPiece& piece)>;

// Writes to `fd` the record line of the payload that `pieces` make, as
// FrameRecord frames it. The pieces are made twice, once to measure and
// checksum the payload and once to write it, so that a payload of many
// files is never held whole. Fails as WriteAll does, named `what`.
Status WriteRecord(int fd, const PayloadPieces& pieces, std::string_view what);

// What the framing reader found in a journal: the header, the sound prefix
// of records, and what follows it.
struct JournalFrames {
  // The folder the header names; none when the header is cut short or
  // malformed, and then nothing after it is read.
  std::optional<JournalSource> source;
  size_t header = 0;  // the size of the header line
  size_t sound = 0;   // the size of the header and the records taken after it
  // What follows the sound prefix; empty when nothing does.
  std::string_view rest;
  // The number of the record at `rest` (1 for the first), and why it was
  // not taken: it cannot be framed, or `take` refused it. Without a source,
  // why the header is damaged ("header: ...").
  size_t number = 0;
  std::string why;
};

// Called with each framed payload in order; a failure refuses the record,
// which ends the sound prefix.
using TakePayload = std::function<Status(std::string_view payload)>;

// Reads the frames of `content` (non-empty): the header once, then each
// record's payload, passed to `take`, up to the first that has no record
// mark, a bad head or length, or a checksum that does not match, or that
// `take` refuses. Knows nothing of what payloads mean. Fails, with why,
// when `content` is not a journal of this version, to be left as it is: it
// does not begin with the header's mark, or names another format.
Result<JournalFrames> ReadFrames(std::string_view content, const TakePayload& take);

// Percent-encodes every byte up to the space, from DEL up, and "%".
std::string JournalEscape(std::string_view raw);
// Appends JournalEscape(raw) to `out`.
void AppendJournalEscaped(std::string& out, std::string_view raw);

// Returns `t` as "<seconds>.<nanoseconds>".
std::string JournalTime(const struct timespec& t);
// Appends JournalTime(t) to `out`.
void AppendJournalTime(std::string& out, const struct timespec& t);

// Splits a payload into its space-separated fields, consuming them in order.
class JournalFields {
 public:
  explicit JournalFields(std::string_view text) : rest_(text) {}

  std::optional<std::string_view> Next();
  template <class T>
  std::optional<T> Number() {
    auto field = Next();
    T value{};
    if (!field || field->empty()) return std::nullopt;
    auto [end, ec] = std::from_chars(field->data(), field->data() + field->size(), value);
    if (ec != std::errc() || end != field->data() + field->size()) return std::nullopt;
    return value;
  }
  std::optional<struct timespec> Time();
  // A percent-encoded field, decoded; none when empty or badly encoded.
  std::optional<std::string> Text();
  bool AtEnd() const { return done_; }

 private:
  std::string_view rest_;
  bool done_ = false;
};

}  // namespace filecourier

#endif  // FILECOURIER_JOURNAL_RECORD_H_
