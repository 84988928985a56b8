#include "app/app.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>

#include "app/build_info.h"
#include "app/flags.h"
#include "app/tee_writer.h"
#include "text/format.h"

namespace filecourier {

void AppendValue(std::string& out, const flagValues& flags, text::Verb verb) {
  out += verb.plus ? text::Sprintf("{debug:%v version:%v configPath:%v logPath:%v}", flags.debug,
                                   flags.version, flags.configPath, flags.logPath)
                   : text::Sprintf("{%v %v %v %v}", flags.debug, flags.version, flags.configPath,
                                   flags.logPath);
}

namespace {

// Usage and option errors go to standard error; a failed write changes nothing.
void PrintToStderr(std::string_view text) { (void)FdWriter(STDERR_FILENO).Write(text); }

}  // namespace

Status appState::initFlags(const std::string& program, const std::vector<std::string>& args) {
  FlagsResult parsed = ParseFlags(args, flags);
  switch (parsed.kind) {
    case FlagsResult::kParsed: break;
    case FlagsResult::kHelp:
      PrintToStderr(FlagsUsage(program));
      std::exit(2);
    case FlagsResult::kError:
      PrintToStderr(parsed.message + "\n" + FlagsUsage(program));
      std::exit(2);
  }

  if (flags.configPath.empty()) {
    log.Errorf("One or more required argument(s) are missing or empty\n\n");
    PrintToStderr(FlagsUsage(program));
    std::exit(1);
  }

  if (!flags.logPath.empty()) {
    // Appended, never truncated: several starts share one log file.
    logf.reset(::open(flags.logPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640));
    if (!logf.valid()) {
      int err = errno;
      return text::Errorf("main.app.initFlags: Could not open logfile for writing: %v",
                          text::Sprintf("open %s: %v", flags.logPath, ErrnoText(err)));
    }
    std::vector<std::unique_ptr<Writer>> destinations;
    destinations.push_back(std::make_unique<FdWriter>(STDOUT_FILENO));
    destinations.push_back(std::make_unique<FdWriter>(logf.get()));
    log_writer_ = std::make_unique<TeeWriter>(std::move(destinations));
    log.SetWriter(*log_writer_);
  }

  if (flags.debug) {
    log.SetMinLevel(log::LevelDebug);
    log.Debugf("main.app.initFlags: Command-line arguments: %+v", flags);
  }

  if (flags.version) {
    log.Infof("filecourier %s version %s", buildPlatform, buildVersion);
    std::exit(0);
  }
  return {};
}

void appState::initSMTPClient() { smtp = smtp::NewClient(config.SMTP, &log, limits); }

void appState::close() {
  logf.reset();
  std::exit(0);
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

}  // namespace

int Main(int argc, char** argv, const smtp::Limits& limits, Journal::Hook journalHook) {
  // A log line written to a closed pipe, or a socket reset by the server, must
  // be a failed write, never the death of the process.
  std::signal(SIGPIPE, SIG_IGN);
  OpenStandardDescriptors();
  RaiseOpenFileLimit();

  appState app;
  app.limits = limits;
  app.journalHook = std::move(journalHook);
  try {
    std::string program = argc > 0 ? argv[0] : "";
    std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
    if (Status s = app.initFlags(program, args); !s) {
      app.log.Errorf("%v", s.error());
      app.close();
    }
    if (Status s = app.initConfig(); !s) {
      app.log.Errorf("%v", s.error());
      app.close();
    }
    app.initSMTPClient();
    app.run();
  } catch (...) {
    // An internal fault ends the pass like any other end: no message, status 0.
  }
  app.close();
}

}  // namespace filecourier
