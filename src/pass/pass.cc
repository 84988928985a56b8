#include "pass/pass.h"

#include <algorithm>
#include <ctime>
#include <functional>
#include <string_view>
#include <unordered_map>

#include "pass/placeholders.h"
#include "pass/select.h"

namespace filecourier {
namespace {

// No rename reaches another file system or mount, so moves copy there:
// slower, and the copy needs room, which an operator may want to know.
void NoteCopyingMoves(log::Logger& log, const Files& files, const RealSourceFolder& folder,
                      std::time_t now) {
  if (files.DeleteSourceFiles || !files.MoveSourceFiles) return;
  const std::string destination = ReplacePlaceholders(files.Destination, TimePlaceholders(now));
  if (folder.OnAnotherMount(destination)) {
    log.Infof(
        "Destination folder %q is on another file system or mount than source folder %q: "
        "sent files are moved by copying them there and removing them",
        destination, files.Source);
  }
}

}  // namespace

bool PassMayGoOn(log::Logger& log, const std::string& source, const Result<bool>& locked,
                 bool journal) {
  if (locked && *locked) return true;
  if (locked) {
    log.Infof("Another pass is working on source folder %q; this pass ends", source);
  } else if (journal) {
    log.Warningf("Could not lock source folder %q: %v; with a journal, this pass ends unsent",
                 source, locked.error());
  } else {
    log.Warningf("Could not lock source folder %q: %v", source, locked.error());
  }
  return !locked && !journal;
}

bool Pass::Run() {
  if (options_.dry_run) log_.Infof("Dry run: nothing is sent, deleted, renamed, moved or written");
  if (Lock() && Settle() && Select()) {
    if (Open()) Send();
    opened_.clear();
    Finish();
  }
  return done_;
}

bool Pass::Lock() {
  const std::string& source = files_.Source;
  log_.Debugf("main.app.run: Searching for source files in folder %q", source);
  // Every step goes through this one descriptor, so that each acts on the
  // folder that was listed, whatever its path leads to meanwhile.
  auto opened = RealSourceFolder::Open(source);
  if (!opened) {
    log_.Errorf("Could not read source directory: %v", opened.error());
    done_ = false;
    return false;
  }
  folder_.emplace(std::move(*opened));
  // Held until the folder closes, after the disposal: a pass that outlasts
  // its interval must not meet the next one in the same files.
  const Result<bool> locked = folder_->Lock();
  if (!PassMayGoOn(log_, source, locked, !files_.JournalPath.empty())) {
    // Another pass at work on the folder is no failure of this one.
    done_ = locked.has_value();
    return false;
  }
  NoteCopyingMoves(log_, files_, *folder_, now_());
  return true;
}

bool Pass::Settle() {
  if (files_.JournalPath.empty()) return true;
  // What earlier passes left open is settled under the lock and before the
  // listing, so that no file of an accepted message is selected again.
  auto journal = PassJournal::Open(files_, *folder_, options_.hook, log_, options_.dry_run);
  if (!journal) {
    done_ = false;
    return false;
  }
  journal_.emplace(std::move(*journal), *folder_, files_, log_, now_, disposer_);
  PassJournal::Settlement settled = journal_->Settle();
  settled_ = std::move(settled.leave);
  done_ = settled.disposed;
  return true;
}

bool Pass::Select() {
  // Read before the listing: a file changed since then is young whatever
  // the clock says later.
  if (files_.MinAge != 0) started_ = now_();
  auto listing = folder_->List();
  if (!listing) {
    log_.Errorf("Could not read source directory: %v", listing.error());
    done_ = false;
    return false;
  }
  selection_ = SelectFiles(std::move(*listing), filter_, settled_, OpenFileRoom(), log_);
  // Files left for a later pass are no failure while some go; none ever
  // would, pass after pass.
  if (selection_.entries.empty() && selection_.left != 0) done_ = false;
  return true;
}

bool Pass::Open() {
  opened_.reserve(selection_.entries.size());
  chosen_.reserve(selection_.entries.size());
  for (const SourceEntry& entry : selection_.entries) {
    auto file = folder_->OpenFile(entry);
    if (!file) {
      // Logged, or one unreadable file would stop every later pass silently.
      log_.Errorf("Could not open source file %q: %v", entry.name, file.error());
      done_ = false;
      return false;
    }
    // Judged on the file as opened, whose size and times the send checks
    // again: a writer that wrote on since has changed it, and the mail is
    // never ended.
    if (files_.MinAge != 0) {
      if (const int64_t age = AgeAt(file->identity(), started_); age < files_.MinAge) {
        // A change within the second that the clock showed rounds down to
        // -1; only a time stamp in the future shows as less than 0.
        log_.Debugf(
            "main.app.run: Source file %q last changed %d s before the pass began, less than "
            "min_age (%d s); it waits for a later pass",
            entry.name, age == -1 ? 0 : age, files_.MinAge);
        ++young_;
        continue;
      }
    }
    // A regular file was opened as its entry, without following a link.
    const FileIdentity listed =
        entry.link ? FileIdentity{.dev = entry.dev, .ino = entry.ino} : file->identity();
    chosen_.push_back({std::string(entry.name), listed, file->identity()});
    opened_.push_back(std::move(*file));
  }
  return true;
}

void Pass::Send() {
  // A pass whose files all wait sends nothing, not an empty mail.
  if (opened_.empty() && (!send_without_files_ || selection_.left != 0 || young_ != 0)) return;
  const size_t alone = InDoubtFirst();
  auto session = client_.Open();
  if (!session) {
    log_.Errorf("Failed to send mail: %v", session.error());
    done_ = false;
    return;
  }
  uint64_t limit = files_.MaxMailSize;
  // The server's own limit holds where it is smaller; without the key, one
  // mail goes as always and the server judges it.
  if (const uint64_t server = (*session)->size_limit(); limit != 0 && server != 0) {
    limit = std::min(limit, server);
  }
  SendMails(**session, limit, alone);
  if (options_.progress != nullptr) options_.progress->Clear();
  // Its failure is logged: it changes nothing for the mails accepted.
  (void)(*session)->Close();
  if (!failure_) {
    log_.Errorf("Failed to send mail: %v", failure_.error());
    done_ = false;
  }
  DisposeAccepted();
}

size_t Pass::InDoubtFirst() {
  const JournalMessage* doubt = journal_ ? journal_->InDoubt() : nullptr;
  if (doubt == nullptr) return 0;
  std::unordered_map<std::string_view, const FileIdentity*> recorded;
  for (const JournalFile& f : doubt->files) recorded.emplace(f.name, &f.identity);
  // The unchanged files of that message first, then the others, each part
  // in the order chosen. (Two lists, not std::stable_partition: libstdc++
  // 12's use of the deprecated std::get_temporary_buffer in it warns with
  // clang.)
  std::vector<size_t> order, others;
  for (size_t i = 0; i < chosen_.size(); ++i) {
    auto file = recorded.find(chosen_[i].name);
    const bool same = file != recorded.end() && *file->second == chosen_[i].opened;
    (same ? order : others).push_back(i);
  }
  // One of them changed or went: the rest are grouped like new files.
  if (order.size() != recorded.size()) return 0;
  order.insert(order.end(), others.begin(), others.end());
  std::vector<File> opened;
  std::vector<SentFile> chosen;
  for (size_t i : order) {
    opened.push_back(std::move(opened_[i]));
    chosen.push_back(std::move(chosen_[i]));
  }
  opened_ = std::move(opened);
  chosen_ = std::move(chosen);
  return recorded.size();
}

void Pass::SendMails(smtp::MailSession& session, uint64_t limit, size_t alone) {
  std::vector<mime::GroupFile> files;
  files.reserve(opened_.size());
  for (const File& file : opened_) {
    files.push_back({file.name(), static_cast<uint64_t>(file.identity().size)});
  }
  auto groups = mime::GroupMail(mail_, files, limit, {}, alone);
  if (!groups) {
    failure_ = FailureOf(groups);
    return;
  }
  for (const mime::TooBigFile& file : groups->too_big) {
    log_.Warningf(
        "Source file %q is too big for any mail: %d octets as a mail of its own, over the "
        "limit of %d; it stays in place",
        chosen_[file.file].name, file.size, limit);
    done_ = false;
  }
  const size_t n = groups->mails.size();
  if (options_.progress != nullptr) {
    uint64_t total = 0;
    for (const mime::MailGroup& group : groups->mails) total += group.size;
    options_.progress->Start(total, n);
  }
  for (size_t k = 1; k <= n; ++k) {
    if (!SendMail(session, groups->mails[k - 1], k, n)) return;
  }
}

bool Pass::SendMail(smtp::MailSession& session, const mime::MailGroup& group, size_t k, size_t n) {
  // The mail before is disposed of first: a failure from here on leaves it done.
  DisposeAccepted();
  std::vector<File> files;
  std::vector<SentFile> sent;
  files.reserve(group.files.size());
  sent.reserve(group.files.size());
  for (size_t i : group.files) {
    files.push_back(std::move(opened_[i]));
    sent.push_back(chosen_[i]);
  }
  if (options_.dry_run) {
    Tell(group, sent, k, n);
    return true;
  }
  // Under the Subject that GroupMail chose; a copy only where that is not
  // the configured one.
  std::optional<mime::Mail> retitled;
  if (group.subject != mail_.Subject) {
    retitled = mail_;
    retitled->Subject = group.subject;
  }
  mime::SendOptions options;
  // Logged by the journal: nothing may be sent without its record.
  if (journal_ && !journal_->Send(sent, mail_.From, options)) {
    done_ = false;
    return false;
  }
  if (ProgressLine* progress = options_.progress) {
    options.progress = [progress, before = sent_before_, k](uint64_t octets) {
      progress->Update(before + octets, k);
    };
  }
  std::function<void()> accepted;
  if (journal_) accepted = [this] { journal_->Accepted(); };
  failure_ = session.Send(retitled ? *retitled : mail_, files, options, accepted);
  if (!failure_) return false;
  sent_before_ += group.size;
  if (files_.MaxMailSize != 0) {
    log_.Infof("Mail %d of %d accepted: %d files, %d octets", k, n, sent.size(), group.size);
  }
  accepted_ = std::move(sent);
  return true;
}

void Pass::Tell(const mime::MailGroup& group, std::span<const SentFile> sent, size_t k, size_t n) {
  log_.Infof("Dry run: mail %d of %d would carry %d files, %d octets", k, n, sent.size(),
             group.size);
  if (!disposer_.Dispose(*folder_, sent)) done_ = false;
}

void Pass::DisposeAccepted() {
  if (!accepted_) return;
  if (!disposer_.Dispose(*folder_, *accepted_)) done_ = false;
  if (journal_) journal_->Done();
  accepted_.reset();
}

void Pass::Finish() {
  if (journal_) journal_->Finish();
}

}  // namespace filecourier
