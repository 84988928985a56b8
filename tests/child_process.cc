/*
 * Runs a child process for a test and collects what it prints and how it ends. Start wires up the
 * descriptors, spawns the program and opens a pidfd. From then on output passes from the pipe
 * through Fill into one buffer, which ReadLine and ReadAll both consume, so they can be mixed.
 * Waiting polls the pidfd, which gives the exit a time limit that waitpid lacks. Once the child is
 * reaped its status is cached, and later calls no longer touch the pid.
 */
#include "tests/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

// glibc 2.36 declares these without C linkage for C++.
extern "C" {
#include <sys/pidfd.h>
}

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

extern char** environ;

namespace filecourier::fixture {
namespace {

// Waits until `fd` is readable or `deadline` passes; returns whether it is
// readable.
bool Readable(int fd, const Deadline& deadline) {
  for (;;) {
    pollfd pfd{.fd = fd, .events = POLLIN, .revents = 0};
    const int n = ::poll(&pfd, 1, deadline.MsLeft());
    // A hang-up counts as readable too: poll reports POLLHUP unasked, and the read that follows
    // then returns 0, the end of the output.
    if (n > 0) return true;
    // After EINTR the loop asks MsLeft again, so signals do not stretch the wait.
    if (n == 0 || errno != EINTR) return false;
  }
}

int ExitStatusOf(int wstatus) {
  // A child ended by SIGKILL (9) gives 137, as a shell reports it.
  return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
}

}  // namespace

Result<ChildProcess> ChildProcess::Start(const std::vector<std::string>& argv,
                                         const ChildOptions& options) {
  if (argv.empty()) return Fail("no program to start");
  int in[2], out[2];
  // Close-on-exec keeps our ends out of the child; dup2 clears the flag on its copies 0, 1 and 2.
  // A child that inherited in_write would never see its own standard input end.
  if (::pipe2(in, O_CLOEXEC) != 0) return Fail("pipe: " + ErrnoText(errno));
  UniqueFd in_read(in[0]), in_write(in[1]);
  if (::pipe2(out, O_CLOEXEC) != 0) return Fail("pipe: " + ErrnoText(errno));
  UniqueFd out_read(out[0]), out_write(out[1]);
  if (options.out == ChildOptions::Stdout::kClosedPipe) out_read.reset();
  UniqueFd errors;
  if (options.separate_errors) {
    // A memfd never fills up as a pipe does, so the child cannot block on standard error while
    // only its standard output is being read.
    errors.reset(::memfd_create("stderr", MFD_CLOEXEC));
    if (!errors.valid()) return Fail("memfd_create: " + ErrnoText(errno));
  }

  std::vector<std::string> environment = options.env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    // The name keeps its "=", so a given "PATH=/bin" replaces PATH but not PATHEXT.
    const std::string_view name = entry.substr(0, entry.find('=') + 1);
    const bool replaced = std::any_of(options.env.begin(), options.env.end(),
                                      [&](const std::string& s) { return s.starts_with(name); });
    if (!replaced) environment.emplace_back(entry);
  }
  std::vector<char*> envp, args;
  // Pointers are taken only once the vector is complete, since growing it could move the strings.
  for (std::string& s : environment) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> arg_copy = argv;
  for (std::string& s : arg_copy) args.push_back(s.data());
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_read.get(), 0);
  if (options.out == ChildOptions::Stdout::kNotOpen) {
    posix_spawn_file_actions_addclose(&actions, 1);
  } else {
    posix_spawn_file_actions_adddup2(&actions, out_write.get(), 1);
  }
  // errors_fd wins over separate_errors. Without either, standard error goes to the output pipe,
  // even when descriptor 1 is closed.
  const int err_fd = options.errors_fd >= 0 ? options.errors_fd
                     : errors.valid()       ? errors.get()
                                            : out_write.get();
  posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  if (!options.dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.dir.c_str());
  // The test runner may ignore SIGPIPE; a child must start with the default,
  // so that a test sees the program ignore it on its own.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, args[0], &actions, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns its error number, so the text comes from rc and not from errno.
  if (rc != 0) return Fail("start " + argv[0] + ": " + ErrnoText(rc));
  UniqueFd pidfd(::pidfd_open(pid, 0));
  if (!pidfd.valid()) {
    const int err = errno;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return Fail("pidfd_open: " + ErrnoText(err));
  }
  // The child's ends, in_read and out_write, close as Start returns. If our copy of out_write
  // stayed open, the output would never reach its end.
  return ChildProcess(pid, std::move(pidfd), std::move(in_write), std::move(out_read),
                      std::move(errors));
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::move(other.pidfd_)),
      stdin_(std::move(other.stdin_)),
      out_(std::move(other.out_)),
      errors_(std::move(other.errors_)),
      buffered_(std::move(other.buffered_)),
      reaped_(other.reaped_),
      status_(other.status_) {}

Result<bool> ChildProcess::Fill(Duration timeout) {
  // After the end, or with kClosedPipe, out_ is not valid and the answer is an immediate false.
  if (!out_.valid()) return false;
  if (!Readable(out_.get(), timeout)) {
    return Fail("no output from process " + std::to_string(pid_) + " within the time limit");
  }
  char buf[4096];
  const ssize_t n = ::read(out_.get(), buf, sizeof buf);
  if (n < 0) return Fail("read the output: " + ErrnoText(errno));
  if (n == 0) {
    out_.reset();
    return false;
  }
  buffered_.append(buf, static_cast<size_t>(n));
  return true;
}

Result<std::string> ChildProcess::ReadLine(Duration timeout) {
  const Deadline deadline(timeout);
  for (;;) {
    // The buffer is searched before reading: if "a\nb\n" arrives in one read, the second call
    // returns "b" without touching the pipe.
    if (const size_t lf = buffered_.find('\n'); lf != std::string::npos) {
      std::string line = buffered_.substr(0, lf);
      buffered_.erase(0, lf + 1);
      return line;
    }
    // Each Fill gets only the time left, so `timeout` bounds the whole call.
    auto more = Fill(Duration(deadline.MsLeft()));
    if (!more) return FailureOf(more);
    if (!*more) return Fail("the output ended; unfinished line: " + buffered_);
  }
}

Result<std::string> ChildProcess::ReadAll(Duration timeout) {
  const Deadline deadline(timeout);
  for (;;) {
    auto more = Fill(Duration(deadline.MsLeft()));
    if (!more) return FailureOf(more);
    if (!*more) return std::exchange(buffered_, {});
  }
}

Result<std::string> ChildProcess::Errors() const {
  std::string text;
  if (!errors_.valid()) return text;
  char buf[4096];
  ssize_t n;
  // pread leaves the file offset alone. The child shares that offset, and moving it would make its
  // next write land in the wrong place.
  for (off_t at = 0; (n = ::pread(errors_.get(), buf, sizeof buf, at)) > 0; at += n) {
    text.append(buf, static_cast<size_t>(n));
  }
  if (n < 0) return Fail("read the errors: " + ErrnoText(errno));
  return text;
}

Result<int> ChildProcess::Wait(Duration timeout) {
  if (pid_ < 0) return Fail("no process");
  if (!reaped_) {
    // A pidfd turns readable when its process ends, so the waitpid below does not block. After a
    // timeout the child still runs and Wait may be called again.
    if (!Readable(pidfd_.get(), timeout)) {
      return Fail("process " + std::to_string(pid_) + " still runs after the time limit");
    }
    int wstatus = 0;
    if (::waitpid(pid_, &wstatus, 0) != pid_) return Fail("waitpid: " + ErrnoText(errno));
    reaped_ = true;
    status_ = ExitStatusOf(wstatus);
  }
  return status_;
}

void ChildProcess::Signal(int signal) {
  if (pid_ >= 0 && !reaped_) ::pidfd_send_signal(pidfd_.get(), signal, nullptr, 0);
}

int ChildProcess::Stop() {
  if (pid_ < 0) return status_;
  // Closing standard input first gives a child that reads it a chance to end by itself. errors_
  // stays open, so Errors still works after Stop.
  stdin_.reset();
  if (!reaped_) {
    // pidfd_send_signal cannot hit a recycled pid: the pidfd names our child.
    ::pidfd_send_signal(pidfd_.get(), SIGTERM, nullptr, 0);
    if (!Wait(std::chrono::seconds(5))) {
      ::pidfd_send_signal(pidfd_.get(), SIGKILL, nullptr, 0);
      int wstatus = 0;
      ::waitpid(pid_, &wstatus, 0);
      reaped_ = true;
      status_ = ExitStatusOf(wstatus);
    }
  }
  out_.reset();
  pidfd_.reset();
  return status_;
}

Result<ProgramRun> RunProgram(const std::vector<std::string>& argv, const ChildOptions& options,
                              Duration limit) {
  auto child = ChildProcess::Start(argv, options);
  if (!child) return FailureOf(child);
  child->CloseStdin();
  // Output is drained before the wait, because a child blocked on a full pipe would never exit.
  // `limit` applies to each step separately, and an early return stops the child through its
  // destructor.
  auto out = child->ReadAll(limit);
  if (!out) return FailureOf(out);
  auto status = child->Wait(limit);
  if (!status) return FailureOf(status);
  auto err = child->Errors();
  if (!err) return FailureOf(err);
  return ProgramRun{.status = *status, .out = std::move(*out), .err = std::move(*err)};
}

}  // namespace filecourier::fixture
