#include "journal/journal.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>

#include "base/writer.h"
#include "journal/file.h"
#include "text/format.h"

namespace filecourier {
namespace {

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
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
      if (Status synced = SyncFolderOf(path); !synced) return FailureOf(synced);
      return target;
    }
    if (errno != EEXIST) return Fail("rename " + path + ": " + ErrnoText(errno));
  }
  return Fail("no free name to set " + path + " aside");
}

}  // namespace

Result<Journal> Journal::Open(const std::string& path, const JournalSource& source, Hook hook,
                              bool read_only) {
  const std::string header = JournalHeader(source);
  auto file = OpenJournalFile(path, header, read_only);
  if (!file) return FailureOf(file);
  Journal journal(path, std::move(file->fd), std::move(hook), read_only);
  const std::string_view content = file->content;
  if (content.empty() && read_only) return journal;
  if (content.empty()) {
    // Made by hand, or left so by a clean pass of a version that wrote no
    // header: a new journal, which appears whole with its header.
    auto fresh = WriteJournalFile(path, header, true);
    if (!fresh) return FailureOf(fresh);
    journal.fd_ = std::move(*fresh);
    journal.header_ = header;
    return journal;
  }
  if (std::string why = NotAJournal(content); !why.empty()) return Fail(why);
  if (auto own = ParseJournalHeader(content);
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
  if (read_only) {
    journal.damage_ = parsed.error().text();
    return journal;
  }
  // Never trusted, never deleted: kept aside for whoever looks into it.
  auto aside = SetAside(path);
  if (!aside) return FailureOf(aside);
  auto fresh = WriteJournalFile(path, header, false);
  if (!fresh) return FailureOf(fresh);
  if (!fresh->valid()) return Fail("another process made a new journal meanwhile");
  journal.fd_ = std::move(*fresh);
  journal.header_ = header;
  journal.damage_ = text::Sprintf("%s; set aside as %q", parsed.error().text(), *aside);
  return journal;
}

Status Journal::Load(ParsedJournal parsed, std::string_view content) {
  header_ = content.substr(0, parsed.header);
  messages_ = std::move(parsed.messages);
  dropped_ = parsed.dropped;
  if (parsed.sound == content.size()) return {};
  torn_ = parsed.torn;
  if (read_only_) return {};
  // The torn record's append never returned, so the step it protected never
  // began; what follows the sound records must go before the next append.
  if (::ftruncate(fd_.get(), static_cast<off_t>(parsed.sound)) != 0) {
    return Fail("truncate " + path_ + ": " + ErrnoText(errno));
  }
  return SyncFile(fd_.get(), path_);
}

Status Journal::Append(const std::string& payload, bool sync) {
  size_t dropped = 0;
  if (Status s = ApplyPayload(messages_, payload, dropped); !s) return s;
  dropped_ += dropped;
  return Write(payload, sync);
}

Status Journal::Write(const std::string& payload, bool sync) {
  if (read_only_) return {};
  const std::string record = JournalRecord(payload);
  if (Status s = WriteAll(fd_.get(), record, "write " + path_); !s) return s;
  if (!sync) {
    unsynced_ = true;
    return {};
  }
  unsynced_ = false;
  return SyncFile(fd_.get(), path_);
}

Status Journal::Send(const std::string& id, std::vector<JournalFile> files) {
  Step(JournalStep::kBeforeSend);
  JournalMessage sent{.message_id = id, .files = std::move(files)};
  const std::string payload = SendPayload(sent);
  // Applied as built, not read back: a send record names every file of the
  // pass.
  AddSentMessage(messages_, std::move(sent), dropped_);
  Status s = Write(payload, true);
  if (s) Step(JournalStep::kSent);
  return s;
}

Status Journal::Accepted(const std::string& id, std::time_t when) {
  Step(JournalStep::kBeforeAccepted);
  Status s = Append(AcceptedPayload(id, when), true);
  if (s) Step(JournalStep::kAccepted);
  return s;
}

Status Journal::Done(const std::string& id, std::span<const std::string> names) {
  Step(JournalStep::kBeforeDone);
  // Applied as given, not read back: one done record may name every file.
  auto message = std::find_if(messages_.begin(), messages_.end(),
                              [&](const JournalMessage& m) { return m.message_id == id; });
  Status s = MarkDone(message == messages_.end() ? nullptr : &*message, names);
  if (!s) return s;
  DropIfDone(messages_, message, dropped_);
  s = Write(DonePayload(id, names), false);
  if (s) Step(JournalStep::kDone);
  return s;
}

Status Journal::Finish() {
  if (read_only_) return {};
  Step(JournalStep::kBeforeCompaction);
  if (dropped_ == 0) return unsynced_ ? SyncFile(fd_.get(), path_) : Status();
  if (messages_.empty()) {
    // Truncation is atomic; should it not survive a crash, the old records
    // describe files that are all done.
    if (::ftruncate(fd_.get(), static_cast<off_t>(header_.size())) != 0) {
      return Fail("truncate " + path_ + ": " + ErrnoText(errno));
    }
    if (Status s = SyncFile(fd_.get(), path_); !s) return s;
  } else {
    auto rewritten = WriteJournalFile(path_, header_ + JournalRecords(messages_), true, hook_);
    if (!rewritten) return FailureOf(rewritten);
    fd_ = std::move(*rewritten);
  }
  dropped_ = 0;
  unsynced_ = false;
  return {};
}

}  // namespace filecourier
