#include "journal/state.h"

#include <algorithm>
#include <charconv>
#include <unordered_map>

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

}  // namespace

std::string SendPayload(const JournalMessage& m) {
  // Written field by field, not formatted: a pass of many files writes
  // six fields for each.
  std::string out = "send ";
  AppendJournalEscaped(out, m.message_id);
  AppendNumberField(out, m.files.size());
  for (const JournalFile& f : m.files) {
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
  return out;
}

std::string AcceptedPayload(const std::string& id, std::time_t when) {
  return text::Sprintf("accepted %s %d", JournalEscape(id), static_cast<long long>(when));
}

std::string DonePayload(const std::string& id, std::span<const std::string> names) {
  std::string out = "done ";
  AppendJournalEscaped(out, id);
  for (const std::string& name : names) {
    out += ' ';
    AppendJournalEscaped(out, name);
  }
  return out;
}

void AddSentMessage(std::vector<JournalMessage>& messages, JournalMessage sent, size_t& dropped) {
  // A new message supersedes every one of unknown outcome: their files are
  // either in it or no longer to be mailed as they were.
  size_t before = messages.size();
  std::erase_if(messages, [](const JournalMessage& old) { return !old.accepted; });
  dropped += before - messages.size();
  messages.push_back(std::move(sent));
}

Status MarkDone(JournalMessage* message, std::string_view id, std::span<const std::string> names) {
  if (message == nullptr) return text::Errorf("a done record of message %q, which is not open", id);
  if (!message->accepted)
    return text::Errorf("a done record of message %q, which is not accepted", id);
  if (names.empty()) return Fail("a done record without a file");
  // One record may name every file of a large message; nothing is marked
  // until all its names are found.
  std::unordered_map<std::string_view, JournalFile*> files;
  for (JournalFile& jf : message->files) files.emplace(jf.name, &jf);
  std::vector<JournalFile*> done;
  done.reserve(names.size());
  for (const std::string& name : names) {
    auto file = files.find(name);
    if (file == files.end()) {
      return text::Errorf("a done record of file %q, which message %q did not carry", name, id);
    }
    done.push_back(file->second);
  }
  for (JournalFile* jf : done) jf->done = true;
  return {};
}

void DropIfDone(std::vector<JournalMessage>& messages,
                std::vector<JournalMessage>::iterator message, size_t& dropped) {
  if (message->accepted && std::all_of(message->files.begin(), message->files.end(),
                                       [](const JournalFile& jf) { return jf.done; })) {
    messages.erase(message);
    ++dropped;
  }
}

namespace {

// Reads the files of a send record into `m`.
Status ReadSentFiles(JournalFields& f, JournalMessage& m) {
  auto count = f.Number<size_t>();
  if (!count) return Fail("a send record without a file count");
  for (size_t i = 0; i < *count; ++i) {
    auto dev = f.Number<unsigned long long>();
    auto ino = f.Number<unsigned long long>();
    auto size = f.Number<long long>();
    auto mtime = f.Time();
    auto ctime = f.Time();
    auto name = f.Text();
    if (!dev || !ino || !size || !mtime || !ctime || !name) return Fail("a send record cut short");
    m.files.push_back({.name = *name,
                       .identity = {.dev = static_cast<dev_t>(*dev),
                                    .ino = static_cast<ino_t>(*ino),
                                    .size = static_cast<off_t>(*size),
                                    .mtime = *mtime,
                                    .ctime = *ctime}});
  }
  if (!f.AtEnd()) return Fail("a send record too long");
  return {};
}

Status ApplySend(std::vector<JournalMessage>& messages, JournalFields& f, std::string id,
                 size_t& dropped) {
  JournalMessage m{.message_id = std::move(id), .files = {}};
  if (Status s = ReadSentFiles(f, m); !s) return s;
  AddSentMessage(messages, std::move(m), dropped);
  return {};
}

Status ApplyAccepted(JournalMessage* message, std::string_view id, JournalFields& f) {
  auto when = f.Number<long long>();
  if (!when || !f.AtEnd()) return Fail("a malformed acceptance");
  if (message == nullptr) return text::Errorf("an acceptance of message %q, which is not open", id);
  if (message->accepted) return text::Errorf("a second acceptance of message %q", id);
  message->accepted = true;
  message->accepted_at = static_cast<std::time_t>(*when);
  return {};
}

Status ApplyDone(JournalMessage* message, std::string_view id, JournalFields& f) {
  std::vector<std::string> names;
  do {
    auto name = f.Text();
    if (!name) return Fail("a malformed done record");
    names.push_back(std::move(*name));
  } while (!f.AtEnd());
  return MarkDone(message, id, names);
}

}  // namespace

Status ApplyPayload(std::vector<JournalMessage>& messages, std::string_view payload,
                    size_t& dropped) {
  JournalFields f(payload);
  auto kind = f.Next();
  auto id = f.Text();
  if (!kind || !id) return Fail("a record without a kind and a Message-ID");
  if (*kind == "send") return ApplySend(messages, f, std::move(*id), dropped);
  auto message = std::find_if(messages.begin(), messages.end(),
                              [&](const JournalMessage& m) { return m.message_id == *id; });
  JournalMessage* open = message == messages.end() ? nullptr : &*message;
  // A kind is shown cut short: a record may be as long as the journal.
  Status applied = *kind == "accepted" ? ApplyAccepted(open, *id, f)
                   : *kind == "done"
                       ? ApplyDone(open, *id, f)
                       : text::Errorf("a record of an unknown kind, %q", kind->substr(0, 40));
  if (!applied) return applied;
  DropIfDone(messages, message, dropped);
  return {};
}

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

Result<ParsedJournal> ParseJournal(std::string_view content) {
  auto header = ParseJournalHeader(content);
  if (!header) return FailureOf(header);
  ParsedJournal parsed;
  parsed.source = std::move(header->first);
  parsed.header = parsed.sound = header->second;
  // The records count up to the first one that is not sound; the journal is
  // what they describe, as if the file had ended there.
  for (size_t number = 1; parsed.sound < content.size(); ++number) {
    const std::string_view rest = content.substr(parsed.sound);
    auto record = ReadJournalRecord(rest);
    Status applied =
        record ? ApplyPayload(parsed.messages, record->payload, parsed.dropped) : FailureOf(record);
    if (applied) {
      parsed.sound += record->size;
    } else if (TornTail(rest)) {
      parsed.torn = text::Sprintf("record %d, cut short after %d bytes", number, rest.size());
      break;
    } else {
      parsed.damage = text::Sprintf("record %d: %v", number, applied.error());
      break;
    }
  }
  return parsed;
}

}  // namespace filecourier
