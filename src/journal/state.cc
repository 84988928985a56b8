#include "journal/state.h"

#include <algorithm>
#include <charconv>

#include "text/format.h"

namespace filecourier {
namespace {

// Appends " <number>" to `out`.
template <class T>
void AppendNumberField(std::string& out, T number) {
  char buf[24];
  out += ' ';
  out.append(buf, std::to_chars(buf, buf + sizeof buf, number).ptr);
}

// Returns the payload that `of` passes in pieces, whole.
std::string Whole(const PayloadPieces& of) {
  std::string payload;
  of([&payload](std::string_view piece) { payload.append(piece); });
  return payload;
}

// Passes the payload of a send record to `piece`: its head, then each file.
void SendPayloadOf(std::string_view id, std::span<const JournalFile> files,
                   const PayloadPiece& piece) {
  // Written field by field, not formatted: a pass of many files writes
  // six fields for each.
  std::string out = "send ";
  AppendJournalEscaped(out, id);
  AppendNumberField(out, files.size());
  for (const JournalFile& f : files) {
    piece(out);
    out.clear();
    AppendNumberField(out, static_cast<unsigned long long>(f.identity.dev));
    AppendNumberField(out, static_cast<unsigned long long>(f.identity.ino));
    AppendNumberField(out, static_cast<long long>(f.identity.size));
    out += ' ';
    AppendJournalTime(out, f.identity.mtime);
    out += ' ';
    AppendJournalTime(out, f.identity.ctime);
    out += ' ';
    AppendJournalEscaped(out, f.name);
  }
  piece(out);
}

std::string SendPayload(std::string_view id, std::span<const JournalFile> files) {
  return Whole([&](const PayloadPiece& piece) { SendPayloadOf(id, files, piece); });
}

std::string AcceptedPayload(std::string_view id, std::time_t when) {
  return text::Sprintf("accepted %s %d", JournalEscape(id), static_cast<long long>(when));
}

// Passes the payload of a done record to `piece`: its head, then each name.
void DonePayloadOf(std::string_view id, std::span<const std::string> names,
                   const PayloadPiece& piece) {
  std::string out = "done ";
  AppendJournalEscaped(out, id);
  for (const std::string& name : names) {
    piece(out);
    out.assign(1, ' ');
    AppendJournalEscaped(out, name);
  }
  piece(out);
}

std::string DonePayload(std::string_view id, std::span<const std::string> names) {
  return Whole([&](const PayloadPiece& piece) { DonePayloadOf(id, names, piece); });
}

// Reads the files of a send record.
Result<std::vector<JournalFile>> ReadSentFiles(JournalFields& f) {
  auto count = f.Number<size_t>();
  if (!count) return Fail("a send record without a file count");
  std::vector<JournalFile> files;
  for (size_t i = 0; i < *count; ++i) {
    auto dev = f.Number<unsigned long long>();
    auto ino = f.Number<unsigned long long>();
    auto size = f.Number<long long>();
    auto mtime = f.Time();
    auto ctime = f.Time();
    auto name = f.Text();
    if (!dev || !ino || !size || !mtime || !ctime || !name) return Fail("a send record cut short");
    files.push_back({.name = std::move(*name),
                     .identity = {.dev = static_cast<dev_t>(*dev),
                                  .ino = static_cast<ino_t>(*ino),
                                  .size = static_cast<off_t>(*size),
                                  .mtime = *mtime,
                                  .ctime = *ctime}});
  }
  if (!f.AtEnd()) return Fail("a send record too long");
  return files;
}

using Messages = std::vector<JournalMessage>;

Status Commit(const std::function<Status()>& commit) { return commit ? commit() : Status(); }

// Drops `message`, one of `messages`, and counts it in `dropped` when it is
// accepted and all its files are done.
void DropIfDone(Messages& messages, Messages::iterator message, size_t& dropped) {
  if (message->accepted && std::all_of(message->files.begin(), message->files.end(),
                                       [](const JournalFile& jf) { return jf.done; })) {
    messages.erase(message);
    ++dropped;
  }
}

Status ApplySend(Messages& messages, SendRecord& send, size_t& dropped,
                 const std::function<Status()>& commit) {
  if (Status s = Commit(commit); !s) return s;
  // A new message supersedes every message in doubt: their files are
  // either in it or no longer to be mailed as they were.
  const size_t before = messages.size();
  std::erase_if(messages, [](const JournalMessage& old) { return !old.accepted; });
  dropped += before - messages.size();
  messages.push_back({.message_id = std::move(send.message_id), .files = std::move(send.files)});
  return {};
}

Status ApplyAccepted(Messages& messages, Messages::iterator message, const AcceptedRecord& accepted,
                     size_t& dropped, const std::function<Status()>& commit) {
  const std::string& id = accepted.message_id;
  if (message == messages.end()) {
    return text::Errorf("an acceptance of message %q, which is not open", id);
  }
  if (message->accepted) return text::Errorf("a second acceptance of message %q", id);
  if (Status s = Commit(commit); !s) return s;
  message->accepted = true;
  message->accepted_at = accepted.when;
  // A message of no file is done once accepted.
  DropIfDone(messages, message, dropped);
  return {};
}

Status ApplyDone(Messages& messages, Messages::iterator message, const DoneRecord& done,
                 size_t& dropped, const std::function<Status()>& commit) {
  const std::string& id = done.message_id;
  if (message == messages.end()) {
    return text::Errorf("a done record of message %q, which is not open", id);
  }
  if (!message->accepted) {
    return text::Errorf("a done record of message %q, which is not accepted", id);
  }
  if (done.names.empty()) return Fail("a done record without a file");
  // One record may name every file of a large message; nothing is marked
  // until all its names are found. A name stands for the first file of
  // that name. The files are sorted by name and place rather than hashed:
  // a pointer each, for a message of many files.
  std::vector<JournalFile*> files;
  files.reserve(message->files.size());
  for (JournalFile& jf : message->files) files.push_back(&jf);
  std::sort(files.begin(), files.end(), [](const JournalFile* a, const JournalFile* b) {
    return a->name != b->name ? a->name < b->name : a < b;
  });
  const auto find = [&files](const std::string& name) -> JournalFile* {
    auto file =
        std::lower_bound(files.begin(), files.end(), name,
                         [](const JournalFile* f, const std::string& n) { return f->name < n; });
    return file != files.end() && (*file)->name == name ? *file : nullptr;
  };
  for (const std::string& name : done.names) {
    if (find(name) == nullptr) {
      return text::Errorf("a done record of file %q, which message %q did not carry", name, id);
    }
  }
  if (Status s = Commit(commit); !s) return s;
  for (const std::string& name : done.names) find(name)->done = true;
  DropIfDone(messages, message, dropped);
  return {};
}

}  // namespace

void PayloadOf(const JournalRecord& record, const PayloadPiece& piece) {
  if (auto* send = std::get_if<SendRecord>(&record)) {
    SendPayloadOf(send->message_id, send->files, piece);
  } else if (auto* accepted = std::get_if<AcceptedRecord>(&record)) {
    piece(AcceptedPayload(accepted->message_id, accepted->when));
  } else {
    const auto& done = std::get<DoneRecord>(record);
    DonePayloadOf(done.message_id, done.names, piece);
  }
}

std::string Payload(const JournalRecord& record) {
  return Whole([&record](const PayloadPiece& piece) { PayloadOf(record, piece); });
}

Result<JournalRecord> ParseRecord(std::string_view payload) {
  JournalFields f(payload);
  auto kind = f.Next();
  auto id = f.Text();
  if (!kind || !id) return Fail("a record without a kind and a Message-ID");
  if (*kind == "send") {
    auto files = ReadSentFiles(f);
    if (!files) return FailureOf(files);
    return SendRecord{.message_id = std::move(*id), .files = std::move(*files)};
  }
  if (*kind == "accepted") {
    auto when = f.Number<long long>();
    if (!when || !f.AtEnd()) return Fail("a malformed acceptance");
    return AcceptedRecord{.message_id = std::move(*id), .when = static_cast<std::time_t>(*when)};
  }
  if (*kind == "done") {
    DoneRecord done{.message_id = std::move(*id), .names = {}};
    do {
      auto name = f.Text();
      if (!name) return Fail("a malformed done record");
      done.names.push_back(std::move(*name));
    } while (!f.AtEnd());
    return done;
  }
  // A kind is shown cut short: a record may be as long as the journal.
  return text::Errorf("a record of an unknown kind, %q", kind->substr(0, 40));
}

Status Apply(std::vector<JournalMessage>& messages, JournalRecord&& record, size_t& dropped,
             const std::function<Status()>& commit) {
  if (auto* send = std::get_if<SendRecord>(&record)) {
    return ApplySend(messages, *send, dropped, commit);
  }
  const std::string& id =
      std::visit([](const auto& r) -> const std::string& { return r.message_id; }, record);
  auto message = std::find_if(messages.begin(), messages.end(),
                              [&](const JournalMessage& m) { return m.message_id == id; });
  if (auto* accepted = std::get_if<AcceptedRecord>(&record)) {
    return ApplyAccepted(messages, message, *accepted, dropped, commit);
  }
  return ApplyDone(messages, message, std::get<DoneRecord>(record), dropped, commit);
}

std::string JournalRecords(std::span<const JournalMessage> messages) {
  std::string content;
  for (const JournalMessage& m : messages) {
    content += FrameRecord(SendPayload(m.message_id, m.files));
    if (m.accepted) content += FrameRecord(AcceptedPayload(m.message_id, m.accepted_at));
    std::vector<std::string> done;
    for (const JournalFile& f : m.files) {
      if (f.done) done.push_back(f.name);
    }
    if (!done.empty()) content += FrameRecord(DonePayload(m.message_id, done));
  }
  return content;
}

}  // namespace filecourier
