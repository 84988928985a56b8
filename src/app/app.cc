#include "app/app.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <new>

#include "app/build_info.h"
#include "app/flags.h"
#include "base/tee_writer.h"
#include "pass/pass.h"
#include "text/format.h"

namespace filecourier {

namespace {

// Usage and option errors go to standard error; a failed write changes nothing.
void PrintToStderr(std::string_view text) { (void)FdWriter(STDERR_FILENO).Write(text); }

}  // namespace

Result<std::optional<int>> appState::initFlags(const std::string& program,
                                               const std::vector<std::string>& args) {
  FlagsResult parsed = ParseFlags(args, flags);
  switch (parsed.kind) {
    case FlagsResult::kParsed: break;
    case FlagsResult::kHelp: PrintToStderr(FlagsUsage(program)); return 2;
    case FlagsResult::kError: PrintToStderr(parsed.message + "\n" + FlagsUsage(program)); return 2;
  }

  if (flags.configPath.empty()) {
    log.Errorf("One or more required argument(s) are missing or empty\n\n");
    PrintToStderr(FlagsUsage(program));
    return 1;
  }

  if (!flags.logPath.empty()) {
    // Appended, never truncated: several starts share one log file.
    logf_.reset(::open(flags.logPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640));
    if (!logf_.valid()) {
      int err = errno;
      return text::Errorf("main.app.initFlags: Could not open logfile for writing: %v",
                          text::Sprintf("open %s: %v", flags.logPath, ErrnoText(err)));
    }
    std::vector<std::unique_ptr<Writer>> destinations;
    destinations.push_back(std::make_unique<FdWriter>(STDOUT_FILENO));
    destinations.push_back(std::make_unique<FdWriter>(logf_.get()));
    log_writer_ = std::make_unique<TeeWriter>(std::move(destinations));
    log.SetWriter(*log_writer_);
  }

  if (flags.debug) {
    log.SetMinLevel(log::LevelDebug);
    log.Debugf("main.app.initFlags: Command-line arguments: %+v", flags);
  }

  if (flags.version) {
    log.Infof("filecourier %s version %s", buildPlatform, buildVersion);
    return 0;
  }
  return std::nullopt;
}

Status appState::initConfig() {
  std::vector<std::string> unknown;
  Status loaded = LoadConfig(flags.configPath, config, &unknown);
  // Named even when a check then fails: a misspelt key may be the reason.
  // The value may be a secret, so only the key is shown.
  for (const std::string& key : unknown) log.Warningf("Unknown configuration key %q: ignored", key);
  if (!loaded) return loaded;
  auto re = getFilesSourceRegex(config.Files);
  if (!re) return text::Errorf("Could not parse source filter regex: %v", re.error());
  sourceRegex = std::move(*re);
  if (Status s = CheckJournal(config.Files, flags.configPath, flags.logPath); !s) return s;
  // Last: a command may be slow, and need not run for a start that fails.
  // systemd names the service's private credentials folder.
  const char* credentials = std::getenv("CREDENTIALS_DIRECTORY");
  return LoadPassword(config, password_command_limit_, credentials != nullptr ? credentials : "");
}

void appState::initSMTPClient() { smtp = smtp::NewClient(config.SMTP, &log, limits_); }

void appState::close() {
  // Lines after this go to standard output, never to whatever file takes
  // the log file's descriptor number next.
  log.SetWriter(StdoutWriter());
  log_writer_.reset();
  logf_.reset();
}

bool appState::run() {
  // The progress is for a person watching: never in the log, never where
  // a script reads standard error.
  if (flags.dryRun || ::isatty(STDERR_FILENO) != 1) return RunPass(nullptr);
  static FdWriter err(STDERR_FILENO);
  winsize size{};
  const size_t width = ::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 ? size.ws_col : 0;
  ProgressLine progress(err, width);
  // Log lines that share the terminal erase the progress line first. The
  // logger gets its writer back however the pass ends, a thrown bad_alloc
  // included: the clearing writer ends here.
  struct Restore {
    log::Logger& log;
    Writer& lines;
    ~Restore() { log.SetWriter(lines); }
  } restore{log, log.writer()};
  ProgressClearingWriter clearing(restore.lines, progress);
  log.SetWriter(clearing);
  const bool done = RunPass(&progress);
  progress.Clear();
  return done;
}

bool appState::RunPass(ProgressLine* progress) {
  return Pass(config.Files, config.Mail, config.SendWithoutFiles, *sourceRegex, *smtp, log, now,
              {.dry_run = flags.dryRun,
               .progress = progress,
               .hook = journal_hook_,
               .copy_hook = copy_hook_})
      .Run();
}

void appState::disposeSourceFiles(SourceFolder& folder, std::span<const SentFile> sent) {
  Disposer(config.Files, log, now, false, copy_hook_).Dispose(folder, sent);
}

Writer& appState::StdoutWriter() {
  static FdWriter out(STDOUT_FILENO);
  return out;
}

namespace {

// A run opens every selected file at once, so take all the descriptors the
// system allows this process.
void RaiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    (void)setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// A standard descriptor left closed by whoever started us would be taken by
// the next open: lines meant for standard output would land a second time in
// the log file, or in the SMTP conversation. /dev/null holds each such slot.
void OpenStandardDescriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    // The lower ones are open, so open() returns `fd` itself.
    if (fcntl(fd, F_GETFD) < 0 && errno == EBADF) (void)::open("/dev/null", O_RDWR);
  }
}

// Start-up and the pass; returns the exit status. Start-up failures are
// logged here. A start-up failure after the command line, or a pass that
// did not do its work, ends the process with 0 unless the configuration
// asks for kFailedPassStatus.
int StartAndRun(appState& app, int argc, char** argv) {
  const std::string program = argc > 0 ? argv[0] : "";
  const std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
  auto flagged = app.initFlags(program, args);
  if (!flagged) {
    app.log.Errorf("%v", flagged.error());
    return 0;
  }
  if (*flagged) return **flagged;
  if (Status s = app.initConfig(); !s) {
    app.log.Errorf("%v", s.error());
    return FailureExitStatus(app.config);
  }
  app.initSMTPClient();
  return app.run() ? 0 : FailureExitStatus(app.config);
}

}  // namespace

int Main(int argc, char** argv, const smtp::Limits& limits, Journal::Hook journal_hook,
         std::chrono::milliseconds password_command_limit, CopyHook copy_hook) {
  // A log line written to a closed pipe, or a socket reset by the server, must
  // be a failed write, never the death of the process.
  std::signal(SIGPIPE, SIG_IGN);
  OpenStandardDescriptors();
  RaiseOpenFileLimit();

  appState app(limits, std::move(journal_hook), password_command_limit, std::move(copy_hook));
  int status = 0;
  try {
    status = StartAndRun(app, argc, argv);
  } catch (const std::bad_alloc&) {
    // No library the pass uses throws (RE2, OpenSSL, ICU and the JSON reader
    // report failures as values); only the memory can run out. The pass then
    // ends like a failed one, but without a message: whatever was not sent or
    // not disposed of waits for the next pass.
    status = FailureExitStatus(app.config);
  }
  app.close();
  return status;
}

}  // namespace filecourier
