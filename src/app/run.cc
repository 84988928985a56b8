#include <re2/re2.h>

#include <functional>
#include <optional>
#include <set>
#include <vector>

#include "app/app.h"
#include "app/listing.h"
#include "app/pass_journal.h"
#include "app/path.h"
#include "app/source_file.h"
#include "text/utf8.h"

namespace filecourier {

void appState::run() {
  const std::string& source = config.Files.Source;
  log->Debugf("main.app.run: Searching for source files in folder %q", source);
  // What earlier passes left open is settled before the listing, so that no
  // file of an accepted message is selected again.
  std::optional<passJournal> journal;
  std::set<std::string> settled;
  if (!config.Files.Journal.empty()) {
    auto opened = passJournal::Open(*this);
    if (!opened) return;
    journal.emplace(std::move(*opened));
    settled = journal->Settle();
  }
  auto listing = listFiles(source);
  if (!listing) {
    log->Errorf("Could not read source directory: %v", listing.error());
    return;
  }

  // initConfig compiled the filter, so this hands out the cached one.
  auto compiled = config.getFilesSourceRegex();
  if (!compiled) return;
  const RE2& filter = **compiled;
  std::vector<std::string> names;
  for (std::string& name : *listing) {
    if (settled.contains(name)) continue;
    // RE2 takes its input as UTF-8, where a stray byte (a Latin-1 name) would
    // match no "." or "[^x]"; searched as U+FFFD, such names match as well.
    if (!RE2::PartialMatch(text::ReplaceInvalidUTF8(name), filter)) continue;
    log->Debugf("main.app.run: Source file %q matches filter", name);
    names.push_back(std::move(name));
  }

  std::vector<File> files;
  files.reserve(names.size());
  for (const std::string& name : names) {
    auto file = openSourceFile(joinPath(source, name));
    if (!file) {
      // Logged, or one unreadable file would stop every later pass silently.
      log->Errorf("Could not open source file %q: %v", name, file.error());
      break;
    }
    files.push_back(std::move(*file));
  }

  bool sent = false;
  if (files.size() == names.size() && (!files.empty() || config.SendWithoutFiles) &&
      (!journal || journal->Send(names, files))) {
    std::function<void()> accepted;
    if (journal) accepted = [&] { journal->Accepted(); };
    if (auto status = smtp->SendMail(config.Mail, files, accepted); status) {
      sent = true;
    } else {
      log->Errorf("Failed to send mail: %v", status.error());
    }
  }
  for (File& file : files) file.Close();
  if (sent) disposeSourceFiles(names);
  if (journal) journal->Finish();
}

}  // namespace filecourier
