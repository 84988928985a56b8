#include "pass/dispose.h"

#include <sys/stat.h>

#include <optional>
#include <string_view>

#include "base/path.h"
#include "pass/placeholders.h"

namespace filecourier {
namespace {

bool SameFile(const FileIdentity& a, const struct stat& b) {
  return a.dev == b.st_dev && a.ino == b.st_ino;
}

// Returns why the entry `sent.name` of `folder` is no longer the one that was
// listed and sent, or "" when it still is. A vanished entry passes: its
// delete or rename then fails and says so.
std::string ReplacedReason(SourceFolder& folder, const SentFile& sent) {
  // For a link, the link itself; then what it leads to.
  const std::string name(sent.name);
  auto entry = folder.Inspect(name, false);
  if (!entry) return "it cannot be inspected: " + entry.error().text();
  if (!*entry) return "";
  if (!SameFile(sent.listed(), **entry)) return "its entry was replaced after it was listed";
  auto target = folder.Inspect(name, true);
  if (!target || !*target || !SameFile(sent.identity, **target)) {
    return "it leads to another file than the one that was sent";
  }
  // Bytes written since the end of the data were never mailed.
  if (!FileIdentity::Of(**target).SameStamps(sent.identity)) return "it changed after it was sent";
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

bool Disposer::Disposes() const {
  return files_.DeleteSourceFiles || files_.RenameSourceFiles || files_.MoveSourceFiles;
}

bool Disposer::Replaced(SourceFolder& folder, const SentFile& file) const {
  std::string why = ReplacedReason(folder, file);
  if (!why.empty()) log_.Warningf("Leaving source file %q: %s", file.name, why);
  return !why.empty();
}

bool Disposer::Dispose(SourceFolder& folder, std::span<const SentFile> sent) const {
  if (!Disposes()) {
    if (dry_run_) {
      for (const SentFile& file : sent) {
        log_.Infof("Dry run: source file %q would stay in place: no disposal is configured",
                   file.name);
      }
    }
    return true;
  }
  // One reading, so that every file of the pass gets the same time.
  const auto times = TimePlaceholders(now_());
  const std::string destination =
      files_.MoveSourceFiles ? ReplacePlaceholders(files_.Destination, times) : "";
  bool all = true;
  for (const SentFile& file : sent) {
    const std::string name(file.name);
    if (files_.DeleteSourceFiles) {
      // The last check before each step: a file nobody mailed is never touched.
      if (Replaced(folder, file)) {
        all = false;
        continue;
      }
      if (dry_run_) {
        Tell(name, name, destination);
        continue;
      }
      Status done = folder.Remove(name);
      log_.Debugf("main.app.run: Deleting source file %q%s", name, ReasonSuffix(done));
      if (!done) log_.Warningf("Error deleting source file %q", name);
      all = all && done.has_value();
      continue;
    }
    std::string new_name = name;
    if (files_.RenameSourceFiles) {
      new_name =
          ReplacePlaceholders(ReplacePlaceholders(files_.Rename, times), NamePlaceholders(name));
      if (!IsOneName(new_name)) {
        log_.Warningf("Leaving source file %q: the new name %q is not one name in the folder", name,
                      new_name);
        all = false;
        continue;
      }
    }
    // Checked before the destination is made, so that a file left behind
    // leaves no empty folder.
    if (Replaced(folder, file)) {
      all = false;
    } else if (dry_run_) {
      Tell(name, new_name, destination);
    } else if (!Move(folder, file, new_name, destination)) {
      all = false;
    }
  }
  return all;
}

void Disposer::Tell(const std::string& name, const std::string& new_name,
                    const std::string& destination) const {
  if (files_.DeleteSourceFiles) {
    log_.Infof("Dry run: source file %q would be deleted", name);
  } else if (files_.MoveSourceFiles && files_.RenameSourceFiles) {
    log_.Infof("Dry run: source file %q would be moved to %q and renamed to %q", name, destination,
               new_name);
  } else if (files_.MoveSourceFiles) {
    log_.Infof("Dry run: source file %q would be moved to %q", name, destination);
  } else {
    log_.Infof("Dry run: source file %q would be renamed to %q", name, new_name);
  }
}

Status Disposer::MoveByCopy(SourceFolder& folder, const SentFile& file, const MadeFolder& into,
                           const std::string& to) const {
  auto copy = folder.CopyNoReplace(file, into, to, copy_hook_);
  if (!copy) return FailureOf(copy);
  if (!copy->made) {
    log_.Infof(
        "Source file %q already has an identical copy %q, which a move cut short left; removing "
        "the source file",
        file.name, JoinPath(into.path, to));
  }
  // The source may have changed since the copy was checked.
  const std::string why = ReplacedReason(folder, file);
  const std::string name(file.name);
  Status removed = why.empty() ? folder.Remove(name) : Fail(why);
  if (removed) return removed;
  auto source = folder.Inspect(name, false);
  // A source gone meanwhile leaves the copy the only one.
  if (copy->made && source && *source) (void)folder.RemoveCopy(into, to, *copy);
  return removed;
}

bool Disposer::Move(SourceFolder& folder, const SentFile& file, const std::string& new_name,
                    const std::string& destination) const {
  const std::string name(file.name);
  std::optional<MadeFolder> into;
  if (files_.MoveSourceFiles) {
    auto made = folder.MakeFolder(destination);
    if (!made) {
      log_.Warningf("Error creating folder %q", destination);
      return false;
    }
    into = std::move(*made);
  }
  Status done = folder.RenameNoReplace(name, into ? &*into : nullptr, new_name);
  if (!done && into && done.error().kind() == ErrorKind::kOtherFileSystem) {
    done = MoveByCopy(folder, file, *into, new_name);
  }
  const std::string reason = ReasonSuffix(done);
  if (files_.MoveSourceFiles && files_.RenameSourceFiles) {
    log_.Debugf("main.app.run: Moving source file %q to destination %q, renaming to %q%s", name,
                destination, new_name, reason);
  } else if (files_.MoveSourceFiles) {
    log_.Debugf("main.app.run: Moving source file %q to destination %q%s", name, destination,
                reason);
  } else {
    log_.Debugf("main.app.run: Renaming source file %q to %q%s", name, new_name, reason);
  }
  if (!done) log_.Warningf("Error moving source file %q", name);
  return done.has_value();
}

}  // namespace filecourier
