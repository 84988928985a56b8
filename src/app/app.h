// The program driver: start-up, the pass over the source folder, disposal.
#ifndef FILECOURIER_APP_APP_H_
#define FILECOURIER_APP_APP_H_

#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/config.h"
#include "app/flags.h"
#include "app/password.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/unique_fd.h"
#include "base/writer.h"
#include "journal/journal.h"
#include "log/log.h"
#include "pass/copy.h"
#include "pass/dispose.h"
#include "pass/progress_line.h"
#include "pass/source_folder.h"
#include "smtp/client.h"

namespace filecourier {

// The program's one state record: what start-up makes (the logger, the
// settings, the filter, the mail client) and the pass that uses it. Main
// calls initFlags, initConfig, initSMTPClient, run and close in this order.
class appState {
 public:
  // `limits` bound every SMTP wait, `journal_hook` is called at each step
  // of the journal, `password_command_limit` bounds the password command and
  // `copy_hook` is called at each step of a copy: test builds shorten the
  // limits and end the process in the hooks; the program passes the defaults.
  explicit appState(const smtp::Limits& limits = {}, Journal::Hook journal_hook = {},
                    std::chrono::milliseconds password_command_limit = kPasswordCommandLimit,
                    CopyHook copy_hook = {})
      : limits_(limits),
        journal_hook_(std::move(journal_hook)),
        password_command_limit_(password_command_limit),
        copy_hook_(std::move(copy_hook)) {}

  // Start-up.

  // Parses `args` (the argument vector without the program name, which is
  // `program` for the usage text), opens the log file, applies -debug and
  // -version. Returns the status to end the process with at once (2 after
  // the usage text, 1 for an empty -config, 0 after the version line), none
  // to go on, or the log-file failure.
  Result<std::optional<int>> initFlags(const std::string& program,
                                       const std::vector<std::string>& args);
  // Reads and decodes flags.configPath, warning of each key that matches no
  // setting, compiles sourceRegex, checks the journal and takes the password
  // from its file or command (a file in $CREDENTIALS_DIRECTORY, systemd's
  // private folder, whatever its group bits).
  Status initConfig();
  // Sets `smtp` to a new client with a copy of config.SMTP, `log` and the
  // limits.
  void initSMTPClient();
  // Closes the log file; later lines go to standard output alone.
  void close();

  // The pass.

  // Runs one Pass with the settings, the filter, the client and the clock
  // (a dry one with -dry-run), drawing its progress on standard error when
  // that is a terminal; returns whether it did its work (Pass::Run).
  bool run();
  // Deletes, renames or moves each file of `sent` in `folder` as the settings
  // say, provided its entry is still the one listed and sent (see Disposer).
  void disposeSourceFiles(SourceFolder& folder, std::span<const SentFile> sent);

  FlagValues flags;
  appConfig config;
  // The file-name filter, compiled once by initConfig; run needs it.
  std::unique_ptr<const RE2> sourceRegex;
  // On standard output at info level until initFlags says otherwise.
  log::Logger log{StdoutWriter(), log::LevelInfo};
  std::unique_ptr<smtp::Client> smtp;
  // The clock read by the disposal step (and, when files are moved, by the
  // pass's check of the destination's file system); tests fix it.
  Clock now = [] { return std::time(nullptr); };

 private:
  static Writer& StdoutWriter();
  // Runs the pass, with `progress` (may be null) drawing on a terminal.
  bool RunPass(ProgressLine* progress);

  UniqueFd logf_;                       // the -log file; invalid when none is open
  std::unique_ptr<Writer> log_writer_;  // the tee, once a log file is open
  smtp::Limits limits_;
  Journal::Hook journal_hook_;
  std::chrono::milliseconds password_command_limit_;
  CopyHook copy_hook_;
};

// The program's entry: one pass; returns the exit status: that of the
// command line, else 0, or, when the configuration asks for it, 3 for a
// start-up failure or a pass that did not do its work. Test builds of the
// program pass shorter limits, a `journal_hook` or a `copy_hook`; the
// program itself keeps the defaults and passes none.
int Main(int argc, char** argv, const smtp::Limits& limits = {}, Journal::Hook journal_hook = {},
         std::chrono::milliseconds password_command_limit = kPasswordCommandLimit,
         CopyHook copy_hook = {});

}  // namespace filecourier

#endif  // FILECOURIER_APP_APP_H_
