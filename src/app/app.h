// The program driver: start-up, the pass over the source folder, disposal.
#ifndef FILECOURIER_APP_APP_H_
#define FILECOURIER_APP_APP_H_

#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/config.h"
#include "app/flags.h"
#include "app/journal.h"
#include "base/error.h"
#include "base/unique_fd.h"
#include "base/writer.h"
#include "log/log.h"
#include "smtp/client.h"

namespace filecourier {

// A file the server accepted, as the disposal checks it before acting.
struct sentFile {
  std::string name;    // its name in the source folder
  struct stat listed;  // lstat of the entry when it was listed
  struct stat opened;  // fstat of the file when it was opened
};

// The program's one state record.
class appState {
  FdWriter stdout_writer_{STDOUT_FILENO};  // made first: the logger writes to it

 public:
  appConfig config;
  // On standard output at info level until initFlags says otherwise.
  log::Logger log{stdout_writer_, log::LevelInfo};
  UniqueFd logf;  // the -log file; invalid when none is open
  std::unique_ptr<smtp::Client> smtp;
  flagValues flags;
  // The file-name filter, compiled once by initConfig; run needs it.
  std::unique_ptr<const RE2> sourceRegex;

  // The time limits of every SMTP wait; tests shorten them.
  smtp::Limits limits;
  // The clock read by the disposal step (and, when files are moved, by the
  // pass's check of the destination's file system); tests fix it.
  std::function<std::time_t()> now = [] { return std::time(nullptr); };
  // Called at each step of the journal; tests end the process there. Empty
  // in the program.
  Journal::Hook journalHook;

  // Parses `args` (the argument vector without the program name, which is
  // `program` for the usage text), opens the log file, applies -debug and
  // -version. Returns the status to end the process with at once (2 after
  // the usage text, 1 for an empty -config, 0 after the version line), none
  // to go on, or the log-file failure.
  Result<std::optional<int>> initFlags(const std::string& program,
                                       const std::vector<std::string>& args);
  // Reads and decodes flags.configPath and compiles sourceRegex.
  Status initConfig();
  // Sets `smtp` to a new client with a copy of config.SMTP, `log` and
  // `limits`.
  void initSMTPClient();
  // The one pass: lock the source folder, list, select, open, send, close,
  // dispose. A pass that finds the folder locked by another ends at once.
  void run();
  // Deletes, renames or moves each file of `sent` in the open source folder
  // `folder`, provided its entry is still the one listed and sent.
  void disposeSourceFiles(int folder, std::span<const sentFile> sent);
  // Closes the log file.
  void close();

 private:
  std::unique_ptr<Writer> log_writer_;  // the tee, once a log file is open
};

// The program's entry: one pass; returns the exit status. Test builds of the
// program pass shorter `limits` or a `journalHook`; the program itself keeps
// the defaults and passes none.
int Main(int argc, char** argv, const smtp::Limits& limits = {}, Journal::Hook journalHook = {});

}  // namespace filecourier

#endif  // FILECOURIER_APP_APP_H_
