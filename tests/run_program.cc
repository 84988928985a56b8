/*
 * Spawns the program, waits for its end and only then reads what it wrote. Captured output goes to
 * in-memory files, not pipes, so a child that prints a lot cannot block on a parent that is still
 * waiting. RunProgram prepares descriptors, environment and arguments before the spawn; ReadFrom
 * collects the two files after it.
 */
#include "run_program.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/unique_fd.h"

extern char** environ;

namespace filecourier::fixture {
namespace {

std::unexpected<Error> Failed(const char* what) {
  return Fail(std::string(what) + ": " + ErrnoText(errno));
}

Result<std::string> ReadFrom(int fd) {
  std::string text;
  // The child wrote through a copy of this descriptor that shares its offset, so reading has to go
  // back from the end of the output first.
  if (lseek(fd, 0, SEEK_SET) != 0) return Failed("lseek");
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  if (n < 0) return Failed("read");
  return text;
}

}  // namespace

Result<ProgramRun> RunProgram(const std::string& binary, const std::vector<std::string>& args,
                      const ProgramOptions& options) {
  UniqueFd out(memfd_create("stdout", MFD_CLOEXEC));
  UniqueFd err(memfd_create("stderr", MFD_CLOEXEC));
  if (!out.valid() || !err.valid()) return Failed("memfd_create");
  int stdout_fd = out.get();
  UniqueFd pipe_write;
  if (options.closed_stdout) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return Failed("pipe2");
    ::close(fds[0]);
    // pipe_write owns the descriptor and stdout_fd only borrows it. `out` is then never written,
    // which leaves run.out empty.
    pipe_write.reset(fds[1]);
    stdout_fd = fds[1];
  }

  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    // Dropping an inherited TZ leaves the one added below as the only entry. The equals sign in
    // the match keeps TZDIR.
    if (std::strncmp(*e, "TZ=", 3) != 0) env.push_back(*e);
  }
  env.push_back("TZ=" + options.tz);
  std::vector<char*> envp;
  // These pointers refer to the strings inside `env`, which must not grow from here until the
  // spawn.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_text{binary};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (options.no_stdout) {
    posix_spawn_file_actions_addclose(&actions, STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_adddup2(&actions, stdout_fd, STDOUT_FILENO);
  }
  posix_spawn_file_actions_adddup2(&actions, err.get(), STDERR_FILENO);
  // File actions run in the child before the program is loaded, so a relative `binary` is looked
  // up from options.dir.
  posix_spawn_file_actions_addchdir_np(&actions, options.dir.c_str());
  // The test runner may ignore SIGPIPE; the child must start with the default
  // so that a test sees the program ignore it on its own.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);

  pid_t pid;
  int rc = posix_spawn(&pid, binary.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns its error number and need not set errno, so Failed would not fit here.
  if (rc != 0) return Fail("posix_spawn: " + ErrnoText(rc));
  pipe_write.reset();

  int wstatus;
  while (waitpid(pid, &wstatus, 0) < 0) {
    if (errno != EINTR) return Failed("waitpid");
  }
  ProgramRun run;
  if (WIFEXITED(wstatus)) run.status = WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) run.signal = WTERMSIG(wstatus);
  Result<std::string> out_text = ReadFrom(out.get());
  Result<std::string> err_text = ReadFrom(err.get());
  if (!out_text || !err_text) return std::unexpected(out_text ? err_text.error() : out_text.error());
  run.out = std::move(*out_text);
  run.err = std::move(*err_text);
  return run;
}

}  // namespace filecourier::fixture
