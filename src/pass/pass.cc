#include "pass/pass.h"

#include <algorithm>
#include <ctime>
#include <functional>
#include <string_view>
#include <unordered_map>

#include "mime/compose.h"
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
    Send();
    open_.clear();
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
  // One mail's files are open at once with max_mail_size, and the grouping
  // keeps each mail within the room; without it, all of them.
  const size_t room = OpenFileRoom();
  if (PerMail()) room_ = room;
  Selection selection = SelectFiles(std::move(*listing), filter_, settled_,
                                    PerMail() && room != 0 ? SIZE_MAX : room, log_);
  names_ = std::move(selection.names);
  left_ = selection.left;
  selected_.reserve(selection.entries.size());
  for (const SourceEntry& entry : selection.entries) {
    SentFile file(entry);
    if (PerMail()) {
      // The grouping measures the files before they are opened; each
      // mail's opening checks that its files are still what was measured.
      // One that cannot be inspected keeps no identity: its opening fails
      // or finds it changed.
      if (auto st = folder_->Inspect(std::string(entry.name), true); st && *st) {
        file.identity = FileIdentity::Of(**st);
      }
      if (Young(file.identity, entry.name)) continue;
    }
    selected_.push_back(file);
  }
  // Files left for a later pass are no failure while some go; none ever
  // would, pass after pass.
  if (selection.entries.empty() && left_ != 0) done_ = false;
  return true;
}

bool Pass::Young(const FileIdentity& identity, std::string_view name) {
  if (files_.MinAge == 0) return false;
  const int64_t age = AgeAt(identity, started_);
  if (age >= files_.MinAge) return false;
  // A change within the second that the clock showed rounds down to -1;
  // only a time stamp in the future shows as less than 0.
  log_.Debugf(
      "main.app.run: Source file %q last changed %d s before the pass began, less than "
      "min_age (%d s); it waits for a later pass",
      name, age == -1 ? 0 : age, files_.MinAge);
  ++young_;
  return true;
}

std::optional<size_t> Pass::OpenFiles(std::span<const SentFile> mail, SentFile* to) {
  open_.reserve(open_.size() + mail.size());
  size_t kept = 0;
  for (const SentFile& next : mail) {
    // A copy: the place it goes to may be its own.
    const SentFile listed = next;
    SentFile& sent = to[kept];
    sent = listed;
    auto file = folder_->OpenFile(listed.entry(), sent.identity);
    if (!file) {
      // Logged, or one unreadable file would stop every later pass silently.
      log_.Errorf("Could not open source file %q: %v", listed.name, file.error());
      done_ = false;
      return std::nullopt;
    }
    if (PerMail()) {
      // Measured as listed: a file that changed since would not be the
      // file grouped, and may no longer fit its mail.
      if (!(sent.identity == listed.identity)) {
        log_.Warningf("Leaving source file %q: it changed after it was listed", listed.name);
        done_ = false;
        continue;
      }
    } else if (Young(sent.identity, listed.name)) {
      // Judged on the file as opened, whose size and times the send checks
      // again: a writer that wrote on since has changed it, and the mail is
      // never ended.
      continue;
    }
    open_.push_back(std::move(*file));
    ++kept;
  }
  return kept;
}

void Pass::Send() {
  size_t alone = InDoubtFirst();
  if (!PerMail()) {
    // Every file is opened before the connection: one that cannot be
    // opened stops the pass before anything is sent. The message in doubt
    // is opened apart, so that it stays alone without those left waiting.
    const std::span<SentFile> all(selected_);
    const auto first = OpenFiles(all.first(alone), all.data());
    const auto rest = first ? OpenFiles(all.subspan(alone), all.data() + *first) : std::nullopt;
    if (!rest) return;
    selected_.resize(*first + *rest);
    alone = *first;
  }
  // A pass whose files all wait sends nothing, not an empty mail.
  if (selected_.empty() && (!send_without_files_ || left_ != 0 || young_ != 0)) return;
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
  if (failure_) {
    log_.Errorf("Failed to send mail: %v", *failure_);
    done_ = false;
  }
  // Every file is closed by now: their Files go before the disposal and
  // the journal's done records, which need memory of their own.
  open_ = std::vector<File>();
  DisposeAccepted();
}

size_t Pass::InDoubtFirst() {
  const JournalMessage* doubt = journal_ ? journal_->InDoubt() : nullptr;
  if (doubt == nullptr) return 0;
  std::unordered_map<std::string_view, const FileIdentity*> recorded;
  for (const JournalFile& f : doubt->files) recorded.emplace(f.name, &f.identity);
  // Nothing is open yet: each is judged as it stands now (as the listing
  // found it, with max_mail_size), and its opening reads it again. The
  // unchanged files of that message first, then the others, each part in
  // the order chosen. (Two lists, not std::stable_partition: libstdc++
  // 12's use of the deprecated std::get_temporary_buffer in it warns with
  // clang.)
  std::vector<SentFile> first, others;
  for (const SentFile& f : selected_) {
    auto file = recorded.find(f.name);
    bool same = false;
    if (file != recorded.end() && PerMail()) {
      same = f.identity == *file->second;
    } else if (file != recorded.end()) {
      auto now = folder_->Inspect(std::string(f.name), true);
      same = now && *now && FileIdentity::Of(**now) == *file->second;
    }
    (same ? first : others).push_back(f);
  }
  // One of them changed or went: the rest are grouped like new files.
  if (first.size() != recorded.size()) return 0;
  const size_t alone = first.size();
  first.insert(first.end(), others.begin(), others.end());
  selected_ = std::move(first);
  return alone;
}

void Pass::SendMails(smtp::MailSession& session, uint64_t limit, size_t alone) {
  std::vector<mime::GroupFile> files;
  files.reserve(selected_.size());
  for (const SentFile& file : selected_) {
    files.push_back({file.name, static_cast<uint64_t>(file.identity.size)});
  }
  auto groups =
      mime::GroupMail(mail_, std::move(files), limit, {}, alone, room_ == SIZE_MAX ? 0 : room_);
  if (!groups) {
    failure_ = groups.error();
    return;
  }
  std::vector<bool> too_big(selected_.size());
  for (const mime::TooBigFile& file : groups->too_big) {
    log_.Warningf(
        "Source file %q is too big for any mail: %d octets as a mail of its own, over the "
        "limit of %d; it stays in place",
        selected_[file.file].name, file.size, limit);
    too_big[file.file] = true;
    done_ = false;
  }
  // Each mail takes the files it was given in their order, so that without
  // those too big it is a span of the selection. Only with a limit can one
  // be too big; nothing is open then.
  if (!groups->too_big.empty()) {
    size_t kept = 0;
    for (size_t i = 0; i < selected_.size(); ++i) {
      if (!too_big[i]) selected_[kept++] = selected_[i];
    }
    selected_.resize(kept);
  }
  const size_t n = groups->mails.size();
  if (options_.progress != nullptr) {
    uint64_t total = 0;
    for (const mime::MailGroup& group : groups->mails) total += group.size;
    options_.progress->Start(total, n);
  }
  size_t first = 0;
  for (size_t k = 1; k <= n; ++k) {
    const mime::MailGroup& group = groups->mails[k - 1];
    const std::span<SentFile> mail(selected_.data() + first, group.files.size());
    first += group.files.size();
    if (!SendMail(session, group, mail, k, n)) return;
  }
}

bool Pass::SendMail(smtp::MailSession& session, const mime::MailGroup& group,
                    std::span<SentFile> mail, size_t k, size_t n) {
  // The mail before is disposed of first: a failure from here on leaves it done.
  DisposeAccepted();
  // Without max_mail_size every file is open, in the selection's order.
  std::span<File> files;
  if (PerMail()) {
    open_.clear();  // the mail before's
    const auto kept = OpenFiles(mail, mail.data());
    if (!kept) return false;
    // Every file changed since the listing: nothing is left to carry.
    if (*kept == 0 && !mail.empty()) return true;
    mail = mail.first(*kept);
    files = open_;
  } else {
    files = std::span<File>(open_).subspan(static_cast<size_t>(mail.data() - selected_.data()),
                                           mail.size());
  }
  // Under the Subject that GroupMail chose; a copy only where that is not
  // the configured one.
  std::optional<mime::Mail> retitled;
  if (group.subject != mail_.Subject) {
    retitled = mail_;
    retitled->Subject = group.subject;
  }
  const mime::Mail& message = retitled ? *retitled : mail_;
  mime::SendOptions options;
  // Logged by the journal: nothing may be sent without its record.
  if (!options_.dry_run && journal_ && !journal_->Send(mail, mail_.From, options)) {
    done_ = false;
    return false;
  }
  // A file left out makes the mail smaller than grouped.
  uint64_t size = group.size;
  if (mail.size() != group.files.size()) {
    size = mime::MessageSize(message, files, options).value_or(size);
  }
  if (options_.dry_run) {
    Tell(mail, size, k, n);
    return true;
  }
  if (ProgressLine* progress = options_.progress) {
    options.progress = [progress, before = sent_before_, k](uint64_t octets) {
      progress->Update(before + octets, k);
    };
  }
  std::function<void()> accepted;
  if (journal_) accepted = [this] { journal_->Accepted(); };
  Status sent = session.Send(message, files, options, accepted);
  // Every file is closed before its disposal.
  File::CloseAll(files);
  if (!sent) {
    failure_ = sent.error();
    return false;
  }
  sent_before_ += size;
  if (files_.MaxMailSize != 0) {
    log_.Infof("Mail %d of %d accepted: %d files, %d octets", k, n, mail.size(), size);
  }
  accepted_ = mail;
  undisposed_ = true;
  return true;
}

void Pass::Tell(std::span<const SentFile> sent, uint64_t size, size_t k, size_t n) {
  log_.Infof("Dry run: mail %d of %d would carry %d files, %d octets", k, n, sent.size(), size);
  if (!disposer_.Dispose(*folder_, sent)) done_ = false;
}

void Pass::DisposeAccepted() {
  if (!undisposed_) return;
  if (!disposer_.Dispose(*folder_, accepted_)) done_ = false;
  if (journal_) journal_->Done();
  undisposed_ = false;
}

void Pass::Finish() {
  if (journal_) journal_->Finish();
}

}  // namespace filecourier
