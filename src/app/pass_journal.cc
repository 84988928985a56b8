/*
 * Ties one mailing pass to the journal, so that a file whose message was accepted in an earlier
 * pass can be disposed of without being mailed again. Settle deals with accepted messages left
 * open, Send records a message before it goes out, Accepted notes the server's yes, and Finish
 * closes what is done. Accepted and Finish find their message through sent_id_, which Send sets,
 * so Send has to come first. With disposal configured, whether a file is done is read from the
 * source folder itself, not from the outcome of its disposal.
 */
#include "app/pass_journal.h"

#include <sys/stat.h>

#include <algorithm>

#include "app/app.h"
#include "log/log.h"
#include "smtp/compose.h"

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
  auto st = EntryStatus(folder, name, true);
  if (!st) return FailureOf(st);
  // Gone is a success with no value, not a failure: RecordDone counts a missing file as done but
  // keeps open one it could not inspect.
  if (!*st) return std::nullopt;
  return FileIdentity::Of(**st);
}

// Opens the journal at `path` as that of `folder` (configured as `source`),
// the folder as it was opened, whatever its path leads to now.
Result<Journal> OpenJournal(const std::string& path, const std::string& source,
                            SourceFolder& folder, Journal::Hook hook) {
  auto opened = EntryStatus(folder, ".", true);
  if (!opened) return FailureOf(opened);
  if (!*opened) return Fail("the source folder is gone");
  return Journal::Open(path, {.dev = (*opened)->st_dev, .ino = (*opened)->st_ino, .path = source},
                       std::move(hook));
}

}  // namespace

Result<PassJournal> PassJournal::Open(appState& app, SourceFolder& folder) {
  const std::string& path = app.config.Files.journal;
  auto journal = OpenJournal(path, app.config.Files.Source, folder, app.journal_hook_);
  if (!journal) {
    app.log.Errorf("Could not use journal %q: %v", path, journal.error());
    return FailureOf(journal);
  }
  if (!journal->torn().empty()) {
    app.log.Warningf("Journal %q ended in a record torn by a crash during its writing: %v; cut off",
                     path, journal->torn());
  }
  if (!journal->damage().empty())
    app.log.Errorf("Journal %q is damaged: %v", path, journal->damage());
  // The object keeps the address of `app` as well as that of `folder`, so both must outlive it.
  return PassJournal(app, folder, std::move(*journal));
}

std::set<std::string> PassJournal::Settle() {
  std::set<std::string> leave;
  std::vector<SentFile> dispose;
  const JournalIndex index(journal_.messages());
  for (const JournalMessage& m : journal_.messages()) {
    // Without a recorded acceptance the outcome is unknown, so these files stay open to selection,
    // and Send may take up the message's ID again.
    if (!m.accepted) continue;
    for (const JournalFile& f : m.files) {
      if (f.done) continue;
      // Looks twice: at the entry itself and at what it leads to. Identity is judged by the
      // target, while the disposal is given both.
      auto listed = EntryStatus(*folder_, f.name, false);
      auto current = EntryStatus(*folder_, f.name, true);
      if (!listed || !current) {
        // Neither mailed nor disposed of before it can be told apart.
        app_->log.Errorf("Could not inspect source file %q: %v", f.name,
                         (listed ? current : listed).error());
        leave.insert(f.name);
        continue;
      }
      // The tests for a missing status come first, as the target's is dereferenced for Decide. A
      // name skipped here stays out of `leave`, so the pass may select whatever now stands under
      // it.
      if (!*listed || !*current ||
          index.Decide(f.name, FileIdentity::Of(**current)).kind !=
              JournalDecision::kDispose) {
        continue;
      }
      app_->log.Infof(
          "Source file %q went out in message %s, accepted at %s; disposing of it "
          "without mailing it again",
          f.name, m.message_id, log::Stamp(m.accepted_at));
      leave.insert(f.name);
      dispose.push_back({f.name, **listed, **current});
    }
  }
  // Must come before RecordDone below, which looks at the folder again: a file whose deletion
  // failed is still there unchanged and stays open for a later pass.
  if (!dispose.empty()) app_->disposeSourceFiles(*folder_, dispose);
  // Copied: recording drops finished messages from the journal's list.
  const std::vector<JournalMessage> open = journal_.messages();
  for (const JournalMessage& m : open) {
    // Also covers messages with nothing left to dispose of: a file deleted by a pass that ended
    // before recording it is found gone here and marked done.
    if (m.accepted) RecordDone(m.message_id, m.files);
  }
  return leave;
}

Status PassJournal::Send(std::span<const SourceEntry> entries, std::span<const File> files,
                         smtp::SendOptions& options) {
  std::vector<std::pair<std::string, FileIdentity>> selected;
  std::vector<JournalFile> records;
  // entries[i] must be the entry that files[i] was opened from, so `entries` may not be the
  // shorter. The identity comes from the opened file, not from the listing, which may be older.
  for (size_t i = 0; i < files.size(); ++i) {
    const FileIdentity identity = FileIdentity::Of(files[i].opened());
    selected.emplace_back(entries[i].name, identity);
    records.push_back({.name = entries[i].name, .identity = identity});
  }
  const auto reused = ReusableMessageId(journal_.messages(), selected);
  if (reused) {
    app_->log.Infof(
        "Sending the files of message %s again under its Message-ID, since no "
        "acceptance of it was recorded",
        *reused);
  }
  Result<std::string> id = reused ? *reused : smtp::NewMessageID(app_->config.Mail.From);
  Status recorded =
      id ? journal_.Send(*id, std::move(records)) : Status(std::unexpected(id.error()));
  if (!recorded) {
    app_->log.Errorf("Could not write journal %q: %v", app_->config.Files.journal,
                     recorded.error());
    return std::unexpected(recorded.error());
  }
  // Set once the record is written: on a failure above, sent_id_ and `options` keep their earlier
  // values.
  sent_id_ = *id;
  options.message_id = *id;
  return {};
}

void PassJournal::Accepted() {
  if (Status s = journal_.Accepted(sent_id_, app_->now()); !s) {
    app_->log.Errorf("Could not write journal %q: %v", app_->config.Files.journal, s.error());
  }
}

void PassJournal::RecordDone(const std::string& id, std::span<const JournalFile> files) {
  const Files& config = app_->config.Files;
  // With none of the three set, files are left where they are, so each counts as done without a
  // look at the folder.
  const bool disposal =
      config.DeleteSourceFiles || config.RenameSourceFiles || config.MoveSourceFiles;
  std::vector<std::string> done;
  for (const JournalFile& f : files) {
    if (f.done) continue;
    if (disposal) {
      // Still there as sent (a failed move, a failed delete): not done.
      auto current = CurrentIdentity(*folder_, f.name);
      // Say a.txt was sent. If its deletion failed, the identities match and it stays open; if it
      // was moved away, `*current` is empty and it is done; if a new a.txt took its place, the
      // identities differ and the sent one is done too.
      if (!current || (*current && **current == f.identity)) continue;
    }
    done.push_back(f.name);
  }
  if (done.empty()) return;
  if (Status s = journal_.Done(id, done); !s) {
    app_->log.Errorf("Could not write journal %q: %v", config.journal, s.error());
  }
}

void PassJournal::Finish() {
  const auto& open = journal_.messages();
  // Acceptance is required as well: a message without it keeps its files open. With no match, the
  // journal is still finished below.
  auto sent = std::find_if(open.begin(), open.end(), [&](const JournalMessage& m) {
    return m.message_id == sent_id_ && m.accepted;
  });
  // Copied: recording drops the message once its last file is done.
  if (sent != open.end()) RecordDone(sent_id_, std::vector<JournalFile>(sent->files));
  if (Status s = journal_.Finish(); !s) {
    app_->log.Errorf("Could not write journal %q: %v", app_->config.Files.journal, s.error());
  }
}

}  // namespace filecourier
