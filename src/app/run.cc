#include <dirent.h>
#include <re2/re2.h>
#include <sys/resource.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <vector>

#include "app/app.h"
#include "app/pass_journal.h"
#include "app/placeholders.h"
#include "text/utf8.h"

namespace filecourier {
namespace {

// Descriptors kept free for what the send opens besides the files: the
// connection, the TLS certificate store, name lookups, the media-type file.
constexpr size_t kSpareDescriptors = 32;

// Returns how many more files this process may hold open, the spare
// descriptors kept; SIZE_MAX when there is no limit or the count is unknown.
size_t OpenFileRoom() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return SIZE_MAX;
  size_t used = 0;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++used;
  }
  closedir(dir);
  const size_t reserved = used - 1 + kSpareDescriptors;  // less the count's own
  return limit.rlim_cur > reserved ? limit.rlim_cur - reserved : 0;
}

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

void appState::run() {
  const std::string& source = config.Files.Source;
  log.Debugf("main.app.run: Searching for source files in folder %q", source);
  // Every step goes through this one descriptor, so that each acts on the
  // folder that was listed, whatever its path leads to meanwhile.
  auto open_folder = RealSourceFolder::Open(source);
  if (!open_folder) {
    log.Errorf("Could not read source directory: %v", open_folder.error());
    return;
  }
  RealSourceFolder& folder = *open_folder;
  // Held until the folder closes, after the disposal: a pass that outlasts
  // its interval must not meet the next one in the same files.
  if (!PassMayGoOn(log, source, folder.Lock(), !config.Files.journal.empty())) return;
  WarnOtherFileSystem(log, config.Files, folder, now());

  // What earlier passes left open is settled under the lock and before the
  // listing, so that no file of an accepted message is selected again.
  std::optional<PassJournal> journal;
  std::set<std::string> settled;
  if (!config.Files.journal.empty()) {
    auto opened = PassJournal::Open(*this, folder);
    if (!opened) return;
    journal.emplace(std::move(*opened));
    settled = journal->Settle();
  }

  auto listing = folder.List();
  if (!listing) {
    log.Errorf("Could not read source directory: %v", listing.error());
    return;
  }

  const RE2& filter = *sourceRegex;
  std::vector<SourceEntry> selected;
  for (SourceEntry& entry : *listing) {
    if (settled.contains(entry.name)) continue;
    // RE2 takes its input as UTF-8, where a stray byte (a Latin-1 name) would
    // match no "." or "[^x]"; searched as U+FFFD, such names match as well.
    if (!RE2::PartialMatch(text::ReplaceInvalidUTF8(entry.name), filter)) continue;
    log.Debugf("main.app.run: Source file %q matches filter", entry.name);
    selected.push_back(std::move(entry));
  }
  // Past the open-file limit every pass would fail for ever; the files that
  // do not fit wait for the next pass.
  size_t left = 0;
  if (size_t room = OpenFileRoom(); selected.size() > room) {
    left = selected.size() - room;
    log.Infof("Open-file limit reached: %d matching files are left for the next pass", left);
    selected.resize(room);
  }

  std::vector<File> files;
  files.reserve(selected.size());
  for (const SourceEntry& entry : selected) {
    auto file = folder.OpenFile(entry.name);
    if (!file) {
      // Logged, or one unreadable file would stop every later pass silently.
      log.Errorf("Could not open source file %q: %v", entry.name, file.error());
      break;
    }
    files.push_back(std::move(*file));
  }

  bool sent = false;
  smtp::SendOptions options;
  // A pass whose files all wait sends nothing, not an empty mail.
  if (files.size() == selected.size() &&
      (!files.empty() || (config.SendWithoutFiles && left == 0)) &&
      (!journal || journal->Send(selected, files, options))) {
    std::function<void()> accepted;
    if (journal) accepted = [&] { journal->Accepted(); };
    if (auto status = smtp->SendMail(config.Mail, files, options, accepted); status) {
      sent = true;
    } else {
      log.Errorf("Failed to send mail: %v", status.error());
    }
  }
  std::vector<SentFile> disposal;
  disposal.reserve(files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    disposal.push_back({selected[i].name, selected[i].listed, files[i].opened()});
    files[i].Close();
  }
  if (sent) disposeSourceFiles(folder, disposal);
  if (journal) journal->Finish();
}

}  // namespace filecourier
