#include <unistd.h>

#include "app/app.h"
#include "app/make_folder.h"
#include "app/path.h"
#include "app/placeholders.h"
#include "app/rename.h"

namespace filecourier {

void appState::disposeSourceFiles(const std::vector<std::string>& names) {
  const Files& files = config.Files;
  // One reading, so that every file of the pass gets the same time.
  const auto times = timePlaceholders(now());
  for (const std::string& name : names) {
    const std::string source = joinPath(files.Source, name);
    if (files.DeleteSourceFiles) {
      log->Debugf("main.app.run: Deleting source file %q", name);
      // unlink removes a link itself, never what it points to.
      if (::unlink(source.c_str()) != 0) log->Warningf("Error deleting source file %q", name);
      continue;
    }
    if (!files.RenameSourceFiles && !files.MoveSourceFiles) continue;

    std::string new_name = name;
    if (files.RenameSourceFiles) {
      new_name = replacePlaceholders(replacePlaceholders(files.Rename, times), namePlaceholders(name));
    }
    std::string folder = files.Source;
    if (files.MoveSourceFiles) {
      folder = replacePlaceholders(files.Destination, times);
      if (!makeFolder(folder)) {
        log->Warningf("Error creating folder %q", folder);
        continue;
      }
      if (files.RenameSourceFiles) {
        log->Debugf("main.app.run: Moving source file %q to destination %q, renaming to %q", name,
                    folder, new_name);
      } else {
        log->Debugf("main.app.run: Moving source file %q to destination %q", name, folder);
      }
    } else {
      log->Debugf("main.app.run: Renaming source file %q to %q", name, new_name);
    }
    if (!renameNoReplace(source, joinPath(folder, new_name))) {
      log->Warningf("Error moving source file %q", name);
    }
  }
}

}  // namespace filecourier
