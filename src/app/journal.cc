/*
 * Records on disk which files each message carried and how far the message got, so that a later
 * run can tell what to mail again and what only to clear away. A message passes through send,
 * accepted and done records. Journal::Open replays them through ApplyPayload, and Append applies
 * new ones through the same function, so memory and file obey one set of rules. JournalIndex and
 * ReusableMessageId answer questions from the resulting messages. Finish, called after the
 * appends, drops the records of messages no longer needed.
 */
#include "app/journal.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <unordered_map>

#include "app/journal_file.h"
#include "text/format.h"

namespace filecourier {

FileIdentity FileIdentity::Of(const struct stat& st) {
  return {.dev = st.st_dev,
          .ino = st.st_ino,
          .size = st.st_size,
          .mtime = st.st_mtim,
          .ctime = st.st_ctim};
}

// Each field has to match, down to the nanosecond. A rewrite that keeps the size and puts mtime
// back still shows in ctime. The times are compared by parts because timespec has no equality
// operator.
bool FileIdentity::operator==(const FileIdentity& o) const {
  return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
         mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec &&
         ctime.tv_nsec == o.ctime.tv_nsec;
}

namespace {

constexpr std::string_view kMagic = "J1 ";
constexpr std::string_view kHeaderMark = "filecourier-journal ";
// NotAJournal compares this with the header, so changing it makes Open refuse the journals already
// on disk.
constexpr std::string_view kFormat = "2";

// Gives 64 hex digits, the length ParseRecord insists on.
std::string Sha256Hex(std::string_view data) {
  std::array<unsigned char, 32> digest{};
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1) {
    return "";  // never matches a recorded checksum
  }
  return text::Sprintf("%x", std::string_view(reinterpret_cast<const char*>(digest.data()), size));
}

// Escapes spaces, control bytes, '%' and everything outside ASCII, so that a field holds neither
// the space that separates fields nor the newline that ends a record. For example, "a b%" becomes
// "a%20b%25". The byte is unsigned so that %02x never sees a negative number.
std::string Escape(std::string_view raw) {
  std::string out;
  for (unsigned char c : raw) {
    if (c <= ' ' || c >= 0x7f || c == '%') {
      out += text::Sprintf("%%%02x", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::optional<std::string> Unescape(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    unsigned value = 0;
    // Both digits must exist: "%4" at the end of the text is refused before the range below could
    // run past it.
    if (i + 2 >= text.size()) return std::nullopt;
    auto [end, ec] = std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16);
    // from_chars stops quietly at the first character that is no digit. For "%4g" it reads 4 and
    // ends one character early, which the comparison of `end` catches.
    if (ec != std::errc() || end != text.data() + i + 3) return std::nullopt;
    out += static_cast<char>(value);
    i += 2;
  }
  return out;
}

// 5 seconds and 42 nanoseconds give "5.000000042". Fields::Time reads the part after the dot as a
// whole number of nanoseconds, not as a fraction.
std::string FormatTime(const struct timespec& t) {
  return text::Sprintf("%d.%09d", static_cast<long long>(t.tv_sec),
                       static_cast<long long>(t.tv_nsec));
}

// Splits a payload into its space-separated fields, consuming them in order.
class Fields {
 public:
  // Keeps a view, not a copy: the text must outlive this object and the fields it hands out.
  explicit Fields(std::string_view text) : rest_(text) {}

  // "a b" gives "a", then "b", then nothing. A trailing space counts as one more, empty field, so
  // "a " is not at its end after "a". An empty text gives one empty field.
  std::optional<std::string_view> Next() {
    if (done_) return std::nullopt;
    size_t space = rest_.find(' ');
    std::string_view field = rest_.substr(0, space);
    if (space == std::string_view::npos) {
      done_ = true;
    } else {
      rest_.remove_prefix(space + 1);
    }
    return field;
  }
  template <class T>
  std::optional<T> Number() {
    auto field = Next();
    T value{};
    if (!field || field->empty()) return std::nullopt;
    auto [end, ec] = std::from_chars(field->data(), field->data() + field->size(), value);
    // The whole field must be the number: "12x" is refused, and so is a value too large for T.
    if (ec != std::errc() || end != field->data() + field->size()) return std::nullopt;
    return value;
  }
  std::optional<struct timespec> Time() {
    auto field = Next();
    if (!field) return std::nullopt;
    size_t dot = field->find('.');
    if (dot == std::string_view::npos) return std::nullopt;
    Fields parts(field->substr(0, dot));
    Fields nanos(field->substr(dot + 1));
    auto sec = parts.Number<long long>();
    auto nsec = nanos.Number<long>();
    // Keeps tv_nsec within a valid timespec, since the number comes from a file.
    if (!sec || !nsec || *nsec < 0 || *nsec > 999'999'999) return std::nullopt;
    return timespec{.tv_sec = static_cast<time_t>(*sec), .tv_nsec = *nsec};
  }
  std::optional<std::string> Text() {
    auto field = Next();
    // An empty field is refused, so a message id or a file name can never be empty in a record
    // that was read.
    if (!field || field->empty()) return std::nullopt;
    return Unescape(*field);
  }
  // True as soon as the last field is handed out, before Next returns nothing.
  bool AtEnd() const { return done_; }

 private:
  std::string_view rest_;
  bool done_ = false;
};

// Writes the id and the file count, then six fields for each file, in the order in which
// ApplyPayload reads them. Acceptance and done marks are not part of it; they have records of
// their own.
std::string SendPayload(const JournalMessage& m) {
  std::string out = text::Sprintf("send %s %d", Escape(m.message_id), m.files.size());
  for (const JournalFile& f : m.files) {
    out += text::Sprintf(" %d %d %d %s %s %s", static_cast<unsigned long long>(f.identity.dev),
                         static_cast<unsigned long long>(f.identity.ino),
                         static_cast<long long>(f.identity.size), FormatTime(f.identity.mtime),
                         FormatTime(f.identity.ctime), Escape(f.name));
  }
  return out;
}

std::string AcceptedPayload(const std::string& id, std::time_t when) {
  return text::Sprintf("accepted %s %d", Escape(id), static_cast<long long>(when));
}

// `names` must not be empty: ApplyPayload refuses a done record without a name.
std::string DonePayload(const std::string& id, std::span<const std::string> names) {
  std::string out = "done " + Escape(id);
  for (const std::string& name : names) out += " " + Escape(name);
  return out;
}

std::vector<JournalMessage>::iterator FindMessage(std::vector<JournalMessage>& messages,
                                                  const std::string& id) {
  return std::find_if(messages.begin(), messages.end(),
                      [&](const JournalMessage& m) { return m.message_id == id; });
}

// Applies one record's payload to `messages`; adds what it drops to `dropped`.
Status ApplyPayload(std::vector<JournalMessage>& messages, std::string_view payload,
                    size_t& dropped) {
  // Both replay and Append come through here. A send record is read to its end before `messages`
  // changes, so one cut short leaves the list as it was.
  Fields f(payload);
  auto kind = f.Next();
  auto id = f.Text();
  if (!kind || !id) return Fail("record without a kind and a message");
  if (*kind == "send") {
    JournalMessage m{.message_id = *id, .files = {}};
    auto count = f.Number<size_t>();
    if (!count) return Fail("send record without a file count");
    // The count is not used to reserve memory. A count that is far too large simply fails at the
    // first missing field.
    for (size_t i = 0; i < *count; ++i) {
      auto dev = f.Number<unsigned long long>();
      auto ino = f.Number<unsigned long long>();
      auto size = f.Number<long long>();
      auto mtime = f.Time();
      auto ctime = f.Time();
      auto name = f.Text();
      if (!dev || !ino || !size || !mtime || !ctime || !name) return Fail("send record cut short");
      m.files.push_back({.name = *name,
                         .identity = {.dev = static_cast<dev_t>(*dev),
                                      .ino = static_cast<ino_t>(*ino),
                                      .size = static_cast<off_t>(*size),
                                      .mtime = *mtime,
                                      .ctime = *ctime}});
    }
    if (!f.AtEnd()) return Fail("send record too long");
    // A new message supersedes every one of unknown outcome: their files are
    // either in it or no longer to be mailed as they were.
    size_t before = messages.size();
    // After this at most one message is open, and it is the last of the list. JournalRecords
    // relies on that order when it writes the list back.
    std::erase_if(messages, [](const JournalMessage& old) { return !old.accepted; });
    dropped += before - messages.size();
    messages.push_back(std::move(m));
    return {};
  }
  // An unknown id gives end(), which both kinds below must refuse before they use the iterator.
  auto message = FindMessage(messages, *id);
  if (*kind == "accepted") {
    auto when = f.Number<long long>();
    if (!when || !f.AtEnd()) return Fail("malformed accepted record");
    // A second acceptance is refused like one for an unknown message, so the recorded time never
    // changes.
    if (message == messages.end() || message->accepted) {
      return Fail("acceptance of a message not open");
    }
    message->accepted = true;
    message->accepted_at = static_cast<std::time_t>(*when);
  } else if (*kind == "done") {
    if (message == messages.end() || !message->accepted)
      return Fail("done with a message not accepted");
    // One record may name every file of a large message.
    std::unordered_map<std::string_view, JournalFile*> files;
    // The keys are views of the names inside `message->files`, which is not resized while the map
    // lives.
    for (JournalFile& jf : message->files) files.emplace(jf.name, &jf);
    do {
      auto name = f.Text();
      if (!name) return Fail("malformed done record");
      auto file = files.find(*name);
      if (file == files.end()) return Fail("done with a file not sent");
      file->second->done = true;
    } while (!f.AtEnd());
  } else {
    return Fail("unknown record");
  }
  // Runs after accepted records too: a message sent with no files counts as complete as soon as it
  // is accepted. The erased message adds to `dropped`, which tells Finish that there is something
  // to compact.
  if (message->accepted && std::all_of(message->files.begin(), message->files.end(),
                                       [](const JournalFile& jf) { return jf.done; })) {
    messages.erase(message);
    ++dropped;
  }
  return {};
}

// Renames the damaged journal to a free "<path>.damaged-<time>[-N]".
Result<std::string> SetAside(const std::string& path) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%S", &tm);
  const std::string base = path + ".damaged-" + stamp;
  for (int n = 0; n < 100; ++n) {
    std::string target = n == 0 ? base : text::Sprintf("%s-%d", base, n);
    // RENAME_NOREPLACE makes the check for a free name and the rename one step, so an earlier
    // damaged journal is never overwritten. A taken name leads to the next suffix, "-1" up to
    // "-99"; another error ends the search at once.
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
      // Makes the rename durable before the caller creates a new journal under the old name.
      if (Status synced = SyncFolderOf(path); !synced) return FailureOf(synced);
      return target;
    }
    if (errno != EEXIST) return Fail("rename " + path + ": " + ErrnoText(errno));
  }
  return Fail("no free name to set " + path + " aside");
}

}  // namespace

// The size counts the payload's bytes alone. "done m a" gives "J1 8 ", the 64 checksum digits, a
// space, the payload and a newline.
std::string JournalRecord(std::string_view payload) {
  return text::Sprintf("%s%d %s %s\n", kMagic, payload.size(), Sha256Hex(payload), payload);
}

// Device and inode identify the source folder when the journal is opened; the path serves to name
// it in messages.
std::string JournalHeader(const JournalSource& source) {
  return text::Sprintf("%s%s %d %d %s\n", kHeaderMark, kFormat,
                       static_cast<unsigned long long>(source.dev),
                       static_cast<unsigned long long>(source.ino), Escape(source.path));
}

// Writes each message as send, accepted, done, the order ApplyPayload demands on replay. The order
// of the messages counts as well: a send record drops open messages before it, so an open one has
// to come last, as it does in the list ApplyPayload builds.
std::string JournalRecords(std::span<const JournalMessage> messages) {
  std::string content;
  for (const JournalMessage& m : messages) {
    content += JournalRecord(SendPayload(m));
    if (m.accepted) content += JournalRecord(AcceptedPayload(m.message_id, m.accepted_at));
    std::vector<std::string> done;
    for (const JournalFile& f : m.files) {
      if (f.done) done.push_back(f.name);
    }
    if (!done.empty()) content += JournalRecord(DonePayload(m.message_id, done));
  }
  return content;
}

// Separates files that Open must leave alone from damaged journals, which it sets aside. A
// non-empty reason makes Open fail without changing the file.
std::string NotAJournal(std::string_view content) {
  if (!content.starts_with(kHeaderMark)) {
    return "it does not begin with a journal header: it is no journal, or one written by a "
           "version that wrote none";
  }
  // The first Next of a new Fields always yields a field, if only an empty one, so the result can
  // be dereferenced. The field may include a newline when no space follows the format, hence the
  // cut in the message.
  const std::string_view format = *Fields(content.substr(kHeaderMark.size(), 32)).Next();
  if (format != kFormat) {
    return text::Sprintf("it is a journal of format %q, which this version does not read",
                         format.substr(0, format.find('\n')));
  }
  return "";
}

namespace {

// The header line at the start of `content`: the source and its size.
Result<std::pair<JournalSource, size_t>> ParseHeader(std::string_view content) {
  const size_t end = content.find('\n');
  if (!content.starts_with(kHeaderMark) || end == std::string_view::npos) {
    return Fail("header: cut short");
  }
  Fields f(content.substr(kHeaderMark.size(), end - kHeaderMark.size()));
  auto format = f.Next();
  auto dev = f.Number<unsigned long long>();
  auto ino = f.Number<unsigned long long>();
  auto path = f.Text();
  if (format != kFormat || !dev || !ino || !path || !f.AtEnd()) return Fail("header: malformed");
  // The size includes the newline, so it is also the offset of the first record.
  return std::pair{JournalSource{.dev = static_cast<dev_t>(*dev),
                                 .ino = static_cast<ino_t>(*ino),
                                 .path = std::move(*path)},
                   end + 1};
}

// Whether `tail`, which fails as a record, is what a crash during its append
// leaves: a line cut short, or one whose end became zero bytes.
bool TornTail(std::string_view tail) {
  while (!tail.empty() && tail.back() == '\0') tail.remove_suffix(1);
  // Escape keeps newlines out of payloads, so a record's one newline is its last byte. A tail
  // without one was never completed; a tail with one holds a finished line or more data behind the
  // damage, which an interrupted append does not explain.
  return tail.find('\n') == std::string_view::npos;
}

// Applies the record at the start of `content` to `parsed`; returns its
// size, or why it is damaged.
Result<size_t> ParseRecord(std::string_view content, ParsedJournal& parsed) {
  if (!content.starts_with(kMagic)) return Fail("no record mark");
  // Limits the search for the two fields. A length of 20 digits, the checksum and their two spaces
  // take 86 bytes and still fit.
  Fields head(content.substr(kMagic.size(), 100));
  auto length_field = head.Next();
  auto checksum = head.Next();
  if (!length_field || !checksum || checksum->size() != 64) return Fail("bad record head");
  auto length = Fields(*length_field).Number<size_t>();
  if (!length) return Fail("bad record head");
  // With a length of 40 this is 3 + 2 + 1 + 64 + 1 = 71: the payload starts at byte 71, its
  // newline is at 111, and the record takes 112 bytes.
  const size_t start = kMagic.size() + length_field->size() + 1 + checksum->size() + 1;
  // Compared with what remains, so that no length can wrap the sum.
  if (content.size() < start || content.size() - start <= *length) return Fail("cut short");
  std::string_view payload = content.substr(start, *length);
  if (content[start + *length] != '\n') return Fail("bad length");
  // Checked before the payload is applied, so altered bytes never reach `messages`. A payload that
  // passes but breaks the order of records is still reported as damage.
  if (Sha256Hex(payload) != *checksum) return Fail("checksum mismatch");
  if (Status s = ApplyPayload(parsed.messages, payload, parsed.dropped); !s) return FailureOf(s);
  return start + *length + 1;
}

}  // namespace

Result<ParsedJournal> ParseJournal(std::string_view content) {
  auto header = ParseHeader(content);
  if (!header) return FailureOf(header);
  ParsedJournal parsed{.source = std::move(header->first), .header = header->second};
  // `sound` is the offset up to which the content has been read and applied. It starts behind the
  // header and grows by whole records, so Load can cut the file there.
  parsed.sound = parsed.header;
  for (size_t number = 1; parsed.sound < content.size(); ++number) {
    const std::string_view rest = content.substr(parsed.sound);
    auto size = ParseRecord(rest, parsed);
    if (size) {
      parsed.sound += *size;
    } else if (TornTail(rest)) {
      // A torn tail is not an error: the journal is returned with the messages read so far, and
      // `torn` describes the rest.
      parsed.torn = text::Sprintf("record %d, cut short after %d bytes", number, rest.size());
      break;
    } else {
      // Any other bad record fails the whole parse, even if good records come before or after it.
      return text::Errorf("record %d: %v", number, size.error());
    }
  }
  return parsed;
}

// Keeps pointers into `messages`, so the list must outlive the index and must not be resized
// meanwhile. One name can stand in several messages, so each name holds a list.
JournalIndex::JournalIndex(std::span<const JournalMessage> messages) {
  for (const JournalMessage& m : messages) {
    for (const JournalFile& f : m.files) {
      if (!f.done) files_[f.name].emplace_back(&m, &f);
    }
  }
}

JournalDecision JournalIndex::Decide(std::string_view name, const FileIdentity& current) const {
  auto held = files_.find(name);
  if (held == files_.end()) return {};
  for (const auto& [m, f] : held->second) {
    // The name alone is not enough: a file changed since it was recorded matches nothing and gets
    // the default decision. A match in an accepted message has been mailed and is only to be
    // disposed of; in an open message the outcome is unknown, so it is mailed again.
    if (f->identity == current) {
      return {m->accepted ? JournalDecision::kDispose : JournalDecision::kMailAgain, m};
    }
  }
  return {};
}

std::optional<std::string> ReusableMessageId(
    std::span<const JournalMessage> messages,
    std::span<const std::pair<std::string, FileIdentity>> selected) {
  // Finds an open message that carried exactly the selected files, in any order. If a and b were
  // sent, selecting b and a gives the old id; selecting a alone, or a with a changed b, gives
  // none.
  for (const JournalMessage& m : messages) {
    if (m.accepted || m.files.empty() || m.files.size() != selected.size()) continue;
    std::unordered_map<std::string_view, const FileIdentity*> sent;
    for (const JournalFile& f : m.files) sent.emplace(f.name, &f.identity);
    if (std::all_of(selected.begin(), selected.end(), [&](const auto& entry) {
          auto file = sent.find(entry.first);
          return file != sent.end() && *file->second == entry.second;
        })) {
      return m.message_id;
    }
  }
  return std::nullopt;
}

namespace {
constexpr std::pair<JournalStep, std::string_view> kStepNames[] = {
    {JournalStep::kBeforeSend, "before-send"},
    {JournalStep::kSent, "sent"},
    {JournalStep::kBeforeAccepted, "before-accepted"},
    {JournalStep::kAccepted, "accepted"},
    {JournalStep::kBeforeDone, "before-done"},
    {JournalStep::kDone, "done"},
    {JournalStep::kBeforeCompaction, "before-compaction"},
    {JournalStep::kCompactionWritten, "compaction-written"},
    {JournalStep::kCompactionSynced, "compaction-synced"},
    {JournalStep::kCompactionRenamed, "compaction-renamed"},
};
}  // namespace

std::string_view JournalStepName(JournalStep step) {
  // A step without a row in the table gives "", so a new enumerator needs a row to be found by
  // either lookup.
  for (const auto& [s, name] : kStepNames) {
    if (s == step) return name;
  }
  return "";
}

std::optional<JournalStep> JournalStepNamed(std::string_view name) {
  for (const auto& [s, n] : kStepNames) {
    if (n == name) return s;
  }
  return std::nullopt;
}

Result<Journal> Journal::Open(const std::string& path, const JournalSource& source,
                              Hook hook) {
  const std::string header = JournalHeader(source);
  auto file = OpenJournalFile(path, header);
  if (!file) return FailureOf(file);
  Journal journal(path, std::move(file->fd), std::move(hook));
  const std::string_view content = file->content;
  if (content.empty()) {
    // Made by hand, or left so by a clean pass of a version that wrote no
    // header: a new journal, which appears whole with its header.
    auto fresh = WriteJournalFile(path, header, true);
    if (!fresh) return FailureOf(fresh);
    journal.fd_ = std::move(*fresh);
    journal.header_ = header;
    return journal;
  }
  // Comes before anything is cut or renamed, so a path that names some other kind of file leaves
  // that file as it is.
  if (std::string why = NotAJournal(content); !why.empty()) return Fail(why);
  // Compared before the records are read, so another folder's journal is neither truncated nor set
  // aside. A malformed header passes this test, then fails in ParseJournal and is treated as
  // damage.
  if (auto own = ParseHeader(content);
      own && (own->first.dev != source.dev || own->first.ino != source.ino)) {
    return text::Errorf(
        "it is the journal of source folder %q (device %d, inode %d), not of %q (device %d, "
        "inode %d)",
        own->first.path, static_cast<unsigned long long>(own->first.dev),
        static_cast<unsigned long long>(own->first.ino), source.path,
        static_cast<unsigned long long>(source.dev), static_cast<unsigned long long>(source.ino));
  }
  auto parsed = ParseJournal(content);
  if (parsed) {
    if (Status s = journal.Load(std::move(*parsed), content); !s) return FailureOf(s);
    return journal;
  }
  // Never trusted, never deleted: kept aside for whoever looks into it.
  auto aside = SetAside(path);
  // The damaged file has to be out of the way first: the new journal is created under the same
  // path and is not meant to replace anything.
  if (!aside) return FailureOf(aside);
  auto fresh = WriteJournalFile(path, header, false);
  if (!fresh) return FailureOf(fresh);
  // An invalid descriptor without an error means that the path was taken again after the rename.
  if (!fresh->valid()) return Fail("another process made a new journal meanwhile");
  journal.fd_ = std::move(*fresh);
  journal.header_ = header;
  // Nothing of the damaged journal is loaded, not even the records before the damage; `damage_`
  // keeps the reason and the new name.
  journal.damage_ = text::Sprintf("%s; set aside as %q", parsed.error().text(), *aside);
  return journal;
}

Status Journal::Load(ParsedJournal parsed, std::string_view content) {
  // Kept byte for byte as read, not rebuilt from the source: Finish uses its length as the offset
  // to truncate to, and a rebuilt header could differ in the path.
  header_ = content.substr(0, parsed.header);
  messages_ = std::move(parsed.messages);
  // Carried over, so that Finish also compacts what earlier runs left behind.
  dropped_ = parsed.dropped;
  if (parsed.sound == content.size()) return {};
  // The torn record's append never returned, so the step it protected never
  // began; what follows the sound records must go before the next append.
  if (::ftruncate(fd_.get(), static_cast<off_t>(parsed.sound)) != 0) {
    return Fail("truncate " + path_ + ": " + ErrnoText(errno));
  }
  if (Status s = SyncFile(fd_.get(), path_); !s) return s;
  torn_ = parsed.torn;
  return {};
}

Status Journal::Append(const std::string& payload, bool sync) {
  size_t dropped = 0;
  // Applied in memory before the write, so a payload that breaks the order of records is refused
  // without a byte reaching the file.
  if (Status s = ApplyPayload(messages_, payload, dropped); !s) return s;
  dropped_ += dropped;
  const std::string record = JournalRecord(payload);
  if (Status s = WriteAllTo(fd_.get(), record, path_); !s) return s;
  if (!sync) {
    unsynced_ = true;
    return {};
  }
  unsynced_ = false;
  // One sync covers the whole file, including done records that were appended without one.
  return SyncFile(fd_.get(), path_);
}

Status Journal::Send(const std::string& id, std::vector<JournalFile> files) {
  Step(JournalStep::kBeforeSend);
  // Synced, so the record is on disk when Send returns and the message can go out. kSent reports
  // the record, not the mail.
  Status s = Append(SendPayload({.message_id = id, .files = std::move(files)}), true);
  if (s) Step(JournalStep::kSent);
  return s;
}

Status Journal::Accepted(const std::string& id, std::time_t when) {
  Step(JournalStep::kBeforeAccepted);
  // Synced as well: if this record were lost, the message would still be open and its files would
  // be mailed a second time.
  Status s = Append(AcceptedPayload(id, when), true);
  if (s) Step(JournalStep::kAccepted);
  return s;
}

Status Journal::Done(const std::string& id, std::span<const std::string> names) {
  Step(JournalStep::kBeforeDone);
  // Not synced. If a crash loses the record, a file that is still there unchanged is found as
  // kDispose again, and one that is gone is not asked about.
  Status s = Append(DonePayload(id, names), false);
  if (s) Step(JournalStep::kDone);
  return s;
}

Status Journal::Finish() {
  Step(JournalStep::kBeforeCompaction);
  // With nothing dropped the file is already as short as it can be, and only done records may
  // still need a sync.
  if (dropped_ == 0) return unsynced_ ? SyncFile(fd_.get(), path_) : Status();
  if (messages_.empty()) {
    // Truncation is atomic; should it not survive a crash, the old records
    // describe files that are all done.
    if (::ftruncate(fd_.get(), static_cast<off_t>(header_.size())) != 0) {
      return Fail("truncate " + path_ + ": " + ErrnoText(errno));
    }
    if (Status s = SyncFile(fd_.get(), path_); !s) return s;
  } else {
    // Some messages are still live, so the file is replaced by the header and their records alone.
    // The hook goes along so that steps inside the rewrite can be reported.
    auto rewritten = WriteJournalFile(path_, header_ + JournalRecords(messages_), true, hook_);
    if (!rewritten) return FailureOf(rewritten);
    // Later appends must go to the new file; the old descriptor belongs to the one it replaced.
    fd_ = std::move(*rewritten);
  }
  // Reset only after success, so a compaction that failed is tried again by the next Finish.
  dropped_ = 0;
  unsynced_ = false;
  return {};
}

}  // namespace filecourier
