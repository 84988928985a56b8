#include "journal/journal.h"

#include <errno.h>
#include <unistd.h>

#include "base/writer.h"
#include "journal/file.h"
#include "text/format.h"

namespace filecourier {
namespace {

// Writes `content`, the whole damaged journal at `path`, to a new file of a
// free name "<path>.damaged-<local time>[-N]", synced before the journal
// changes.
Result<std::string> KeepCopy(const std::string& path, std::string_view content) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%S", &tm);
  const std::string base = path + ".damaged-" + stamp;
  for (int n = 0; n < 100; ++n) {
    std::string target = n == 0 ? base : text::Sprintf("%s-%d", base, n);
    auto written = WriteJournalFile(target, content, false);
    if (!written) return FailureOf(written);
    if (written->valid()) return target;
  }
  return Fail("no free name to keep a copy of " + path);
}

std::string OtherFolder(const JournalSource& own, const JournalSource& source) {
  return text::Sprintf(
      "it is the journal of source folder %q (device %d, inode %d), not of %q (device %d, inode "
      "%d)",
      own.path, static_cast<unsigned long long>(own.dev), static_cast<unsigned long long>(own.ino),
      source.path, static_cast<unsigned long long>(source.dev),
      static_cast<unsigned long long>(source.ino));
}

// Whether the journal read as `parsed` is the journal of `source`; returns
// whether its device must be stamped anew. The same path and inode under
// another device number is what a remount gives: then each file that the
// open messages still hold and that `current` finds must be the file
// recorded, whatever its device, and is taken with the identity it has now.
Result<bool> CheckOwner(ParsedJournal& parsed, const JournalSource& source,
                        const JournalLookup& current) {
  const JournalSource& own = *parsed.source;
  if (own.dev == source.dev && own.ino == source.ino) return false;
  if (own.ino != source.ino || own.path != source.path) return Fail(OtherFolder(own, source));
  std::vector<std::pair<JournalFile*, FileIdentity>> now;
  for (JournalMessage& m : parsed.messages) {
    for (JournalFile& f : m.files) {
      if (f.done) continue;
      auto found = current(f.name);
      if (!found) {
        return text::Errorf("%s, and its file %q cannot be compared: %v", OtherFolder(own, source),
                            f.name, found.error());
      }
      if (!*found) continue;
      if ((*found)->ino != f.identity.ino || !(*found)->SameStamps(f.identity)) {
        return text::Errorf("%s, and its file %q is not the file it recorded",
                            OtherFolder(own, source), f.name);
      }
      now.emplace_back(&f, **found);
    }
  }
  for (auto& [f, identity] : now) f->identity = identity;
  return true;
}

}  // namespace

Result<ParsedJournal> ParseJournal(std::string_view content) {
  ParsedJournal parsed;
  // A record ends the sound prefix when it cannot be framed, read, or
  // applied to the records before it.
  auto frames = ReadFrames(content, [&parsed](std::string_view payload) {
    auto record = ParseRecord(payload);
    if (!record) return StatusOf(record);
    return Apply(parsed.messages, std::move(*record), parsed.dropped);
  });
  if (!frames) return FailureOf(frames);
  parsed.header = frames->header;
  parsed.sound = frames->sound;
  if (!frames->source) {
    // Without a sound header no record can be tied to this folder.
    parsed.damage = std::move(frames->why);
    return parsed;
  }
  parsed.source = std::move(frames->source);
  std::string_view rest = frames->rest;
  if (rest.empty()) return parsed;
  // What a crash during an append leaves: a line cut short, or one whose
  // end became zero bytes. The step it protected never began.
  while (rest.ends_with('\0')) rest.remove_suffix(1);
  if (rest.find('\n') == std::string_view::npos) {
    parsed.torn =
        text::Sprintf("record %d, cut short after %d bytes", frames->number, frames->rest.size());
  } else {
    // Anything else, whatever follows it: the journal is what the records
    // before it describe, as if the file had ended there.
    parsed.damage = text::Sprintf("record %d: %s", frames->number, frames->why);
  }
  return parsed;
}

Result<Journal> Journal::Open(const std::string& path, const JournalSource& source,
                              const JournalLookup& current, Hook hook, bool read_only) {
  const std::string header = JournalHeader(source);
  auto file = OpenJournalFile(path, header, read_only);
  if (!file) return FailureOf(file);
  Journal journal(path, std::move(file->fd), std::move(hook), read_only);
  const std::string_view content = file->content;
  if (content.empty()) {
    // Made by hand, or left so by a clean pass of a version that wrote no
    // header: a new journal, which appears whole with its header.
    journal.header_ = header;
    if (Status s = journal.Rewrite(header); !s) return FailureOf(s);
    return journal;
  }
  auto parsed = ParseJournal(content);
  if (!parsed) return FailureOf(parsed);
  if (!parsed->source) {
    journal.header_ = header;
    if (Status s = journal.KeepDamaged(content, parsed->damage, header, "a new journal"); !s) {
      return FailureOf(s);
    }
    return journal;
  }
  auto restamp = CheckOwner(*parsed, source, current);
  if (!restamp) return FailureOf(restamp);
  if (*restamp) {
    journal.moved_ = text::Sprintf(
        "source folder %q was device %d and is device %d now, under the same path and inode",
        source.path, static_cast<unsigned long long>(parsed->source->dev),
        static_cast<unsigned long long>(source.dev));
  }
  if (Status s = journal.Load(std::move(*parsed), content, header, *restamp); !s) {
    return FailureOf(s);
  }
  return journal;
}

Status Journal::Load(ParsedJournal parsed, std::string_view content, const std::string& header,
                     bool restamp) {
  messages_ = std::move(parsed.messages);
  torn_ = std::move(parsed.torn);
  std::string kept;
  if (restamp) {
    // The records name the old device: the journal is written anew, whole.
    header_ = header;
    kept = header_ + JournalRecords(messages_);
  } else {
    header_ = content.substr(0, parsed.header);
    dropped_ = parsed.dropped;
    kept = content.substr(0, parsed.sound);
  }
  if (!parsed.damage.empty()) {
    return KeepDamaged(content, parsed.damage, kept, "the records before it");
  }
  if (restamp) return Rewrite(kept);
  if (parsed.sound == content.size() || read_only_) return {};
  // The torn record's append never returned, so the step it protected never
  // began; what follows the sound records must go before the next append.
  if (::ftruncate(fd_.get(), static_cast<off_t>(parsed.sound)) != 0) {
    return Fail("truncate " + path_ + ": " + ErrnoText(errno));
  }
  return SyncFile(fd_.get(), path_);
}

Status Journal::KeepDamaged(std::string_view content, const std::string& why, std::string_view kept,
                            std::string_view going_on) {
  if (read_only_) {
    damage_ = text::Sprintf("%s; a pass would keep a copy of the whole file and go on from %s", why,
                            going_on);
    return {};
  }
  // Kept before the journal changes, for whoever looks into the damage.
  auto copy = KeepCopy(path_, content);
  if (!copy) return FailureOf(copy);
  if (Status s = Rewrite(kept); !s) return s;
  damage_ = text::Sprintf("%s; a copy of the whole file is kept as %q; going on from %s", why,
                          *copy, going_on);
  return {};
}

Status Journal::Rewrite(std::string_view content, const JournalHook& step) {
  if (read_only_) return {};
  auto rewritten = WriteJournalFile(path_, content, true, step);
  if (!rewritten) return FailureOf(rewritten);
  fd_ = std::move(*rewritten);
  return {};
}

Status Journal::Append(JournalRecord record, bool sync) {
  return Apply(messages_, std::move(record), dropped_, [&]() -> Status {
    if (read_only_) return {};
    // Apply takes nothing from the record before this returns.
    const PayloadPieces pieces = [&record](const PayloadPiece& piece) { PayloadOf(record, piece); };
    if (Status s = WriteRecord(fd_.get(), pieces, "write " + path_); !s) return s;
    if (!sync) {
      unsynced_ = true;
      return {};
    }
    unsynced_ = false;
    return SyncFile(fd_.get(), path_);
  });
}

Status Journal::Send(const std::string& id, std::vector<JournalFile> files) {
  Step(JournalStep::kBeforeSend);
  Status s = Append(SendRecord{.message_id = id, .files = std::move(files)}, true);
  if (s) Step(JournalStep::kSent);
  return s;
}

Status Journal::Accepted(const std::string& id, std::time_t when) {
  Step(JournalStep::kBeforeAccepted);
  Status s = Append(AcceptedRecord{.message_id = id, .when = when}, true);
  if (s) Step(JournalStep::kAccepted);
  return s;
}

Status Journal::Done(const std::string& id, std::vector<std::string> names) {
  Step(JournalStep::kBeforeDone);
  Status s = Append(DoneRecord{.message_id = id, .names = std::move(names)}, false);
  if (s) Step(JournalStep::kDone);
  return s;
}

Status Journal::Compact() {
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
    if (Status s = Rewrite(header_ + JournalRecords(messages_), hook_); !s) return s;
  }
  dropped_ = 0;
  unsynced_ = false;
  return {};
}

}  // namespace filecourier
