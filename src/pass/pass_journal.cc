/*
 * Records in a journal which files go out in which message, so that a pass cut short can be
 * resumed without mailing accepted files twice. Open reads the journal before a PassJournal is
 * built on it, and Settle then finishes the disposals that earlier passes left open. For a message
 * the order is Send, Accepted, the caller's disposal of the files, then Done; Finish compacts the
 * journal at the end. Send keeps the Message-ID in sent_id_, by which Accepted and Done find their
 * message again. Files are told apart by identity, not by name alone, so a file rewritten under an
 * old name counts as new.
 */
#include "pass/pass_journal.h"

#include <sys/stat.h>

#include <algorithm>

#include "mime/compose.h"

namespace filecourier {
namespace {

// The status of the entry `name` of `folder`, with `follow` as for
// Inspect; none when it is gone. Fails when it cannot be inspected.
Result<std::optional<struct stat>> EntryStatus(SourceFolder& folder, const std::string& name,
                                               bool follow) {
  auto st = folder.Inspect(name, follow);
  if (!st) return Fail("stat " + name + ": " + st.error().text());
  return st;
}

// The identity the journal compares: that of the file the entry leads to.
Result<std::optional<FileIdentity>> CurrentIdentity(SourceFolder& folder, const std::string& name) {
  // Follows links, since a write to a link's target leaves the link itself unchanged. An entry
  // that is gone is a success holding nothing, which callers must keep apart from a failed look.
  auto st = EntryStatus(folder, name, true);
  if (!st) return FailureOf(st);
  if (!*st) return std::nullopt;
  return FileIdentity::Of(**st);
}

// Opens the journal at `path` as that of `folder` (configured as `source`),
// the folder as it was opened, whatever its path leads to now.
Result<Journal> OpenJournal(const std::string& path, const std::string& source,
                            SourceFolder& folder, Journal::Hook hook, bool read_only) {
  // Inspecting "." through the open folder gives the device and inode of the folder actually held,
  // even if its path was renamed or replaced since.
  auto opened = EntryStatus(folder, ".", true);
  if (!opened) return FailureOf(opened);
  if (!*opened) return Fail("the source folder is gone");
  // The lookup holds `folder` by reference, so the folder must outlive each use the journal makes
  // of it.
  return Journal::Open(
      path, {.dev = (*opened)->st_dev, .ino = (*opened)->st_ino, .path = source},
      [&folder](const std::string& name) { return CurrentIdentity(folder, name); }, std::move(hook),
      read_only);
}

}  // namespace

// Only a journal that cannot be opened makes this fail. The three findings after that are tested
// independently, so one journal can log several of them.
Result<Journal> PassJournal::Open(const Files& files, SourceFolder& folder, Journal::Hook hook,
                                  log::Logger& log, bool dry_run) {
  const std::string& path = files.JournalPath;
  auto journal = OpenJournal(path, files.Source, folder, std::move(hook), dry_run);
  if (!journal) {
    log.Errorf("Could not use journal %q: %v", path, journal.error());
    return FailureOf(journal);
  }
  if (!journal->torn().empty()) {
    log.Warningf("Journal %q ended in a record torn by a crash during its writing: %v; %s", path,
                 journal->torn(), dry_run ? "a pass would cut it off" : "cut off");
  }
  if (!journal->damage().empty()) {
    log.Errorf("Journal %q is damaged: %v", path, journal->damage());
  }
  if (!journal->moved().empty()) {
    if (journal->messages().empty()) {
      log.Infof("Journal %q: %v; it now names that device", path, journal->moved());
    } else {
      log.Warningf(
          "Journal %q: %v; each file its open messages hold that is still there is the file it "
          "recorded, so it now names that device",
          path, journal->moved());
    }
  }
  return journal;
}

// Works in two rounds: first it gathers and disposes of the files in one batch, then it looks at
// the folder again to decide what to record as done. A file whose disposal failed is thus still
// found unchanged and stays open for a later pass.
PassJournal::Settlement PassJournal::Settle() {
  Settlement settled;
  std::set<std::string>& leave = settled.leave;
  std::vector<SentFile> dispose;
  const JournalIndex index(journal_.messages());
  for (const JournalMessage& m : journal_.messages()) {
    if (!m.accepted) continue;
    for (const JournalFile& f : m.files) {
      if (f.done) continue;
      // Both looks are needed: `listed` is the entry itself, perhaps a link, and `current` is the
      // file it leads to, whose identity the journal compares.
      auto listed = EntryStatus(folder_, f.name, false);
      auto current = EntryStatus(folder_, f.name, true);
      if (!listed || !current) {
        // Neither mailed nor disposed of before it can be told apart.
        log_.Errorf("Could not inspect source file %q: %v", f.name,
                    (listed ? current : listed).error());
        leave.insert(f.name);
        settled.disposed = false;
        continue;
      }
      // A name skipped here is not put in `leave`, so the pass may select it. If a.txt and b.txt
      // were accepted and b.txt was appended to since, only a.txt is disposed of and b.txt is
      // mailed as a new file.
      if (!*listed || !*current ||
          index.Decide(f.name, FileIdentity::Of(**current)).kind != JournalDecision::kDispose) {
        continue;
      }
      log_.Infof(
          "Source file %q went out in message %s, accepted at %s; %s without mailing it again",
          f.name, m.message_id, log::Stamp(m.accepted_at),
          disposer_.dry_run() ? "a pass would dispose of it" : "disposing of it");
      leave.insert(f.name);
      // The name points into the journal's own message, so nothing may be recorded that could drop
      // that message until Dispose has returned.
      dispose.push_back({f.name.c_str(), FileIdentity::Of(**listed), FileIdentity::Of(**current)});
    }
  }
  if (!dispose.empty() && !disposer_.Dispose(folder_, dispose)) settled.disposed = false;
  // Decided before any is recorded: a done record may drop its message.
  std::vector<std::pair<std::string, std::vector<std::string>>> done;
  for (const JournalMessage& m : journal_.messages()) {
    if (!m.accepted) continue;
    if (auto names = DoneNames(m.files); !names.empty()) {
      done.emplace_back(m.message_id, std::move(names));
    }
  }
  // `done` holds copies of the ids and names, so it stays valid when a record drops a message.
  for (auto& [id, names] : done) LogWriteFailure(journal_.Done(id, std::move(names)));
  return settled;
}

Status PassJournal::Send(std::span<const SentFile> files, const std::string& sender,
                         mime::SendOptions& options) {
  std::vector<JournalFile> records;
  records.reserve(files.size());
  for (const SentFile& file : files) {
    records.push_back({.name = std::string(file.name), .identity = file.identity});
  }
  // Must come before the records are moved into the journal, and before the new send supersedes
  // the message in doubt.
  const auto reused = ReusableMessageId(journal_.messages(), records);
  if (reused) {
    log_.Infof(
        "Sending the files of message %s again under its Message-ID, since no "
        "acceptance of it was recorded",
        *reused);
  }
  Result<std::string> id = reused ? *reused : mime::NewMessageID(sender);
  Status recorded =
      id ? journal_.Send(*id, std::move(records)) : Status(std::unexpected(id.error()));
  if (!recorded) {
    LogWriteFailure(recorded);
    return recorded;
  }
  // Set only once the record is written; after a failure both sent_id_ and `options` keep their
  // former values.
  sent_id_ = *id;
  options.message_id = *id;
  return {};
}

// Returns a pointer into the journal's messages, not a copy. A message without files is passed
// over, as it names nothing to send again.
const JournalMessage* PassJournal::InDoubt() const {
  const auto& open = journal_.messages();
  // A new send supersedes every message in doubt: there is one at most.
  auto doubt = std::find_if(open.begin(), open.end(), [](const JournalMessage& m) {
    return !m.accepted && !m.files.empty();
  });
  return doubt == open.end() ? nullptr : &*doubt;
}

// Needs an earlier successful Send for its id. A failed write is only logged, since the server has
// already taken the message.
void PassJournal::Accepted() { LogWriteFailure(journal_.Accepted(sent_id_, now_())); }

std::vector<std::string> PassJournal::DoneNames(std::span<const JournalFile> files) const {
  // Without a configured disposal the folder is not looked at: a sent file is expected to stay, so
  // its presence says nothing.
  const bool disposal = disposer_.Disposes();
  std::vector<std::string> done;
  done.reserve(files.size());  // mostly all of them, in one step
  for (const JournalFile& f : files) {
    if (f.done) continue;
    if (disposal) {
      // Still there as sent (a failed move, a failed delete): not done.
      auto current = CurrentIdentity(folder_, f.name);
      // A failed look counts as still there, which keeps the file open instead of recording a
      // guess. A missing file, or one with another identity, falls through and is done.
      if (!current || (*current && **current == f.identity)) continue;
    }
    done.push_back(f.name);
  }
  return done;
}

void PassJournal::Done() {
  const auto& open = journal_.messages();
  auto sent = std::find_if(open.begin(), open.end(), [&](const JournalMessage& m) {
    return m.message_id == sent_id_ && m.accepted;
  });
  // Without a recorded acceptance under this id there is nothing to mark as done.
  if (sent == open.end()) return;
  // The names are copies, so `sent` is no longer needed when the record changes the journal's
  // messages. When no file is done, no record is written.
  if (auto names = DoneNames(sent->files); !names.empty()) {
    LogWriteFailure(journal_.Done(sent_id_, std::move(names)));
  }
}

void PassJournal::Finish() { LogWriteFailure(journal_.Compact()); }

// Takes successes too and stays silent on them, so callers can pass each result straight in. It
// stops nothing: only Send also hands the failure back to its caller.
void PassJournal::LogWriteFailure(const Status& status) {
  if (!status) log_.Errorf("Could not write journal %q: %v", files_.JournalPath, status.error());
}

}  // namespace filecourier
