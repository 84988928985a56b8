#include "pass/pass.h"

#include <ctime>
#include <functional>

#include "pass/placeholders.h"
#include "pass/select.h"

namespace filecourier {
namespace {

// A move is a rename, which cannot cross file systems: say so before the
// pass mails files that then stay behind, pass after pass.
void WarnOtherFileSystem(log::Logger& log, const Files& files, const RealSourceFolder& folder,
                         std::time_t now) {
  if (files.DeleteSourceFiles || !files.MoveSourceFiles) return;
  const std::string destination = ReplacePlaceholders(files.Destination, TimePlaceholders(now));
  if (folder.OnAnotherFileSystem(destination)) {
    log.Warningf(
        "Destination folder %q is on another file system than source folder %q: "
        "sent files cannot be moved there",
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

void Pass::Run() {
  if (!Lock() || !Settle() || !Select()) return;
  Open();
  Dispose(Send());
  Finish();
}

bool Pass::Lock() {
  const std::string& source = files_.Source;
  log_.Debugf("main.app.run: Searching for source files in folder %q", source);
  // Every step goes through this one descriptor, so that each acts on the
  // folder that was listed, whatever its path leads to meanwhile.
  auto opened = RealSourceFolder::Open(source);
  if (!opened) {
    log_.Errorf("Could not read source directory: %v", opened.error());
    return false;
  }
  folder_.emplace(std::move(*opened));
  // Held until the folder closes, after the disposal: a pass that outlasts
  // its interval must not meet the next one in the same files.
  if (!PassMayGoOn(log_, source, folder_->Lock(), !files_.journal.empty())) return false;
  WarnOtherFileSystem(log_, files_, *folder_, now_());
  return true;
}

bool Pass::Settle() {
  if (files_.journal.empty()) return true;
  // What earlier passes left open is settled under the lock and before the
  // listing, so that no file of an accepted message is selected again.
  auto journal = PassJournal::Open(files_, *folder_, hook_, log_);
  if (!journal) return false;
  journal_.emplace(std::move(*journal), *folder_, files_, log_, now_, disposer_);
  settled_ = journal_->Settle();
  return true;
}

bool Pass::Select() {
  auto listing = folder_->List();
  if (!listing) {
    log_.Errorf("Could not read source directory: %v", listing.error());
    return false;
  }
  selection_ = SelectFiles(std::move(*listing), filter_, settled_, OpenFileRoom(), log_);
  return true;
}

void Pass::Open() {
  opened_.reserve(selection_.entries.size());
  chosen_.reserve(selection_.entries.size());
  for (const SourceEntry& entry : selection_.entries) {
    auto file = folder_->OpenFile(entry);
    if (!file) {
      // Logged, or one unreadable file would stop every later pass silently.
      log_.Errorf("Could not open source file %q: %v", entry.name, file.error());
      return;
    }
    // A regular file was opened as its entry, without following a link.
    const FileIdentity listed =
        entry.link ? FileIdentity{.dev = entry.dev, .ino = entry.ino} : file->identity();
    chosen_.push_back({std::string(entry.name), listed, file->identity()});
    opened_.push_back(std::move(*file));
  }
}

bool Pass::Send() {
  if (opened_.size() != selection_.entries.size()) return false;
  // A pass whose files all wait sends nothing, not an empty mail.
  if (opened_.empty() && (!send_without_files_ || selection_.left != 0)) return false;
  return SendMessage(chosen_, opened_);
}

bool Pass::SendMessage(std::span<const SentFile> sent, std::span<File> files) {
  smtp::SendOptions options;
  if (journal_ && !journal_->Send(sent, mail_.From, options)) return false;
  std::function<void()> accepted;
  if (journal_) accepted = [this] { journal_->Accepted(); };
  if (Status sent = client_.SendMail(mail_, files, options, accepted); !sent) {
    log_.Errorf("Failed to send mail: %v", sent.error());
    return false;
  }
  return true;
}

void Pass::Dispose(bool sent) {
  opened_.clear();
  if (sent) disposer_.Dispose(*folder_, chosen_);
}

void Pass::Finish() {
  if (journal_) journal_->Finish();
}

}  // namespace filecourier
