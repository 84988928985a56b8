#include <sys/stat.h>

#include <optional>
#include <string_view>

#include "app/app.h"
#include "app/placeholders.h"
#include "app/source_folder.h"

namespace filecourier {
namespace {

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Returns why the entry `sent.name` of `folder` is no longer the one that was
// listed and sent, or "" when it still is. A vanished entry passes: its
// delete or rename then fails and says so.
std::string ReplacedReason(SourceFolder& folder, const SentFile& sent) {
  // For a link, the link itself; then what it leads to.
  auto entry = folder.Inspect(sent.name, false);
  if (!entry) return "it cannot be inspected: " + entry.error().text();
  if (!*entry) return "";
  if (!SameFile(**entry, sent.listed)) return "its entry was replaced after it was listed";
  auto target = folder.Inspect(sent.name, true);
  if (!target || !*target || !SameFile(**target, sent.opened)) {
    return "it leads to another file than the one that was sent";
  }
  // Bytes written since the end of the data were never mailed.
  if (!SameStamps(**target, sent.opened)) return "it changed after it was sent";
  return "";
}

// A new name is one entry of its folder: never a path, never the folder
// itself or its parent.
bool IsOneName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

// ": reason" for a failed step, "" for a done one.
std::string ReasonSuffix(const Status& status) {
  return status ? "" : ": " + status.error().text();
}

}  // namespace

void appState::disposeSourceFiles(SourceFolder& folder, std::span<const SentFile> sent) {
  const Files& files = config.Files;
  // One reading, so that every file of the pass gets the same time.
  const auto times = TimePlaceholders(now());
  // The last check before each step: a file nobody mailed is never touched.
  auto replaced = [&](const SentFile& file) {
    std::string why = ReplacedReason(folder, file);
    if (!why.empty()) log.Warningf("Leaving source file %q: %s", file.name, why);
    return !why.empty();
  };
  for (const SentFile& file : sent) {
    const std::string& name = file.name;
    if (files.DeleteSourceFiles) {
      if (replaced(file)) continue;
      Status done = folder.Remove(name);
      log.Debugf("main.app.run: Deleting source file %q%s", name, ReasonSuffix(done));
      if (!done) log.Warningf("Error deleting source file %q", name);
      continue;
    }
    if (!files.RenameSourceFiles && !files.MoveSourceFiles) continue;

    std::string new_name = name;
    if (files.RenameSourceFiles) {
      new_name =
          ReplacePlaceholders(ReplacePlaceholders(files.Rename, times), NamePlaceholders(name));
      if (!IsOneName(new_name)) {
        log.Warningf("Leaving source file %q: the new name %q is not one name in the folder", name,
                     new_name);
        continue;
      }
    }
    // Checked before the destination is made, so that a file left behind
    // leaves no empty folder.
    if (replaced(file)) continue;
    std::optional<MadeFolder> destination;
    std::string destination_name;
    if (files.MoveSourceFiles) {
      destination_name = ReplacePlaceholders(files.Destination, times);
      auto made = folder.MakeFolder(destination_name);
      if (!made) {
        log.Warningf("Error creating folder %q", destination_name);
        continue;
      }
      destination = std::move(*made);
    }
    Status done = folder.RenameNoReplace(name, destination ? &*destination : nullptr, new_name);
    const std::string reason = ReasonSuffix(done);
    if (files.MoveSourceFiles && files.RenameSourceFiles) {
      log.Debugf("main.app.run: Moving source file %q to destination %q, renaming to %q%s", name,
                 destination_name, new_name, reason);
    } else if (files.MoveSourceFiles) {
      log.Debugf("main.app.run: Moving source file %q to destination %q%s", name, destination_name,
                 reason);
    } else {
      log.Debugf("main.app.run: Renaming source file %q to %q%s", name, new_name, reason);
    }
    if (!done) log.Warningf("Error moving source file %q", name);
  }
}

}  // namespace filecourier
