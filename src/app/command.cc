#include "app/command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// glibc 2.36 declares these without C linkage for C++.
extern "C" {
#include <sys/pidfd.h>
}

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "base/unique_fd.h"
#include "text/format.h"

namespace filecourier {
namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds left until `at` for poll(), at least 0.
int MsLeft(Clock::time_point at) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(at - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

// One pipe from the child, read into `kept` up to `max` bytes.
struct Stream {
  UniqueFd fd;
  std::string* kept;
  size_t max;

  // Reads what is there; closes the pipe at its end or on an error.
  void Read() {
    char buf[4096];
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) return;
    if (n <= 0) {
      fd.reset();
      return;
    }
    kept->append(buf, std::min(static_cast<size_t>(n), max - std::min(max, kept->size())));
  }
};

// Our PATH and HOME, when set: all a helper needs to find its programs and
// its own configuration, and nothing of ours (no credentials, no sockets).
std::vector<std::string> CommandEnvironment() {
  std::vector<std::string> env;
  for (const char* name : {"PATH", "HOME"}) {
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  }
  return env;
}

// Starts `argv` with its standard output and error on `out` and `err`;
// returns its pid.
Result<pid_t> Spawn(const std::vector<std::string>& argv, int out, int err) {
  std::vector<std::string> env = CommandEnvironment(), args = argv;
  std::vector<char*> envp, argp;
  for (std::string& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  for (std::string& s : args) argp.push_back(s.data());
  argp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err, STDERR_FILENO);
  // Whatever we hold (the log file, descriptors inherited from our parent)
  // is not the helper's business.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  // We ignore SIGPIPE, and an ignored signal stays ignored across exec.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t signals;
  sigfillset(&signals);
  posix_spawnattr_setsigdefault(&attr, &signals);
  sigemptyset(&signals);
  posix_spawnattr_setsigmask(&attr, &signals);
  // A process group of its own, led by the child: whatever the helper
  // starts is in it, and ends with it (EndGroup).
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, argp[0], &actions, &attr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return text::Errorf("start %s: %v", argv[0], ErrnoText(rc));
  return pid;
}

// The two pipes from the child: our read ends, each kept into `run`, and the
// write ends that the child gets.
struct Pipes {
  Stream streams[2];
  UniqueFd out_write{}, err_write{};
};

Result<Pipes> OpenPipes(CommandRun& run) {
  Pipes pipes{{{UniqueFd(), &run.out, kMaxCommandOutput},
               {UniqueFd(), &run.err, kMaxCommandErrors}}};
  UniqueFd* write_ends[2] = {&pipes.out_write, &pipes.err_write};
  for (int i = 0; i < 2; ++i) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return text::Errorf("pipe: %v", ErrnoText(errno));
    pipes.streams[i].fd.reset(ends[0]);
    write_ends[i]->reset(ends[1]);
  }
  return pipes;
}

// Ends the child's process group and reaps the child: nothing the helper
// started outlives its run, whether it ended by itself, ran out of time or
// could not be watched. Called before the child is reaped, so that its pid,
// and with it the group's id, cannot have passed to another process. The
// child itself is named too, in case it left its group.
void EndGroup(pid_t pid, int* wstatus) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, wstatus, 0);
}

// Returns a descriptor that polls readable once the child exits; when none
// can be had, the child is killed and reaped.
Result<UniqueFd> WatchChild(pid_t pid) {
  UniqueFd pidfd(::pidfd_open(pid, 0));
  if (pidfd.valid()) return pidfd;
  const int error = errno;
  EndGroup(pid, nullptr);
  return text::Errorf("pidfd_open: %v", ErrnoText(error));
}

// Until the child exits, waits for it and reads as it writes; then ends its
// process group and takes what the pipes hold. At `deadline` the group is
// killed and `timed_out` set. Returns the child's wait status (it is
// reaped), or the failure of poll.
Result<int> Collect(pid_t pid, int pidfd, Stream (&streams)[2], Clock::time_point deadline,
                    bool& timed_out) {
  bool exited = false;
  int wstatus = 0;
  for (;;) {
    pollfd fds[3] = {{streams[0].fd.get(), POLLIN, 0},
                     {streams[1].fd.get(), POLLIN, 0},
                     {exited ? -1 : pidfd, POLLIN, 0}};
    const bool drained = fds[0].fd < 0 && fds[1].fd < 0;
    if (exited && (drained || Clock::now() >= deadline)) break;
    const int n = ::poll(fds, 3, exited ? 0 : MsLeft(deadline));
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 && exited) break;
    if (n <= 0) {
      // The time is up (or poll broke): the helper goes now, and is reaped.
      const int error = errno;
      EndGroup(pid, &wstatus);
      if (n < 0) return text::Errorf("poll: %v", ErrnoText(error));
      timed_out = true;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents != 0) streams[i].Read();
    }
    if (fds[2].revents != 0) {
      // Exited, not yet reaped. What it left running has no business left.
      EndGroup(pid, &wstatus);
      exited = true;
    }
  }
  return wstatus;
}

}  // namespace

Result<CommandRun> RunCommand(const std::vector<std::string>& argv,
                              std::chrono::milliseconds limit) {
  if (argv.empty() || argv[0].empty()) return Fail("no program to run");
  const auto deadline = Clock::now() + limit;
  CommandRun run;
  auto pipes = OpenPipes(run);
  if (!pipes) return FailureOf(pipes);
  auto pid = Spawn(argv, pipes->out_write.get(), pipes->err_write.get());
  if (!pid) return FailureOf(pid);
  // Ours closed, the pipes end when the child and whatever it started close
  // theirs.
  pipes->out_write.reset();
  pipes->err_write.reset();
  auto pidfd = WatchChild(*pid);
  if (!pidfd) return FailureOf(pidfd);
  auto wstatus = Collect(*pid, pidfd->get(), pipes->streams, deadline, run.timed_out);
  if (!wstatus) return FailureOf(wstatus);
  if (WIFSIGNALED(*wstatus)) {
    run.signal = WTERMSIG(*wstatus);
  } else {
    run.status = WEXITSTATUS(*wstatus);
  }
  return run;
}

}  // namespace filecourier
