// A process that a test starts (a server, a TLS tool, the program itself),
// ended by its pid when the object goes; and RunProgram, which starts one and
// collects all it printed and how it ended.
#ifndef FILECOURIER_TESTS_CHILD_PROCESS_H_
#define FILECOURIER_TESTS_CHILD_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/unique_fd.h"

namespace filecourier::fixture {

struct ChildOptions {
  // Added to our environment, "NAME=value"; each replaces an inherited NAME.
  std::vector<std::string> env = {};
  // The child's working folder; empty: ours.
  std::string dir = {};
  enum class Stdout {
    kPipe,        // read with ReadLine and ReadAll
    kClosedPipe,  // a pipe whose reading end is closed before the start
    kNotOpen,     // descriptor 1 is not open at all in the child
  };
  Stdout out = Stdout::kPipe;
  // Standard error apart from standard output (read by Errors()); by default
  // both go to the one pipe.
  bool separate_errors = false;
  // A descriptor (not owned; a terminal, say) to give the child as its
  // standard error instead; -1: as separate_errors says.
  int errors_fd = -1;
};

class ChildProcess {
 public:
  // Starts argv[0] (a path) with `argv`, as `options` say, and SIGPIPE at
  // its default action whatever this process does with it. Its standard
  // input is a pipe held open until CloseStdin or Stop.
  static Result<ChildProcess> Start(const std::vector<std::string>& argv,
                                    const ChildOptions& options = {});
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ~ChildProcess() { Stop(); }

  pid_t pid() const { return pid_; }
  // Returns the next output line without its LF, within `timeout`; fails at
  // the time limit or at the end of the output.
  Result<std::string> ReadLine(Duration timeout);
  // Returns the rest of the output up to its end, within `timeout`.
  Result<std::string> ReadAll(Duration timeout);
  // Returns all the child wrote to standard error so far, when it was
  // started with separate_errors; otherwise "".
  Result<std::string> Errors() const;
  void CloseStdin() { stdin_.reset(); }
  // Waits for the exit within `timeout`; returns the exit status, or 128
  // plus the number of the signal that ended it.
  Result<int> Wait(Duration timeout);
  // Sends `signal` to the process unless it was reaped already.
  void Signal(int signal);
  // Ends the process if it still runs (SIGTERM, SIGKILL after 5 s) and reaps
  // it; then returns its status as Wait does.
  int Stop();

 private:
  ChildProcess(pid_t pid, UniqueFd pidfd, UniqueFd in, UniqueFd out, UniqueFd errors)
      : pid_(pid),
        pidfd_(std::move(pidfd)),
        stdin_(std::move(in)),
        out_(std::move(out)),
        errors_(std::move(errors)) {}
  // Reads more output within `timeout`; returns false at its end.
  Result<bool> Fill(Duration timeout);

  pid_t pid_ = -1;
  UniqueFd pidfd_;
  UniqueFd stdin_;
  UniqueFd out_;
  UniqueFd errors_;  // a memfd, with separate_errors
  std::string buffered_;
  bool reaped_ = false;
  int status_ = 0;
};

// How a program that RunProgram started ended.
struct ProgramRun {
  int status = -1;  // as ChildProcess::Wait returns it
  std::string out;  // standard output, and standard error unless separate
  std::string err;  // with separate_errors
};

// Starts `argv` with its standard input at its end, reads its output until
// it ends and waits for its exit, each within `limit`. Fails when it cannot
// be started or a limit runs out.
Result<ProgramRun> RunProgram(const std::vector<std::string>& argv,
                              const ChildOptions& options = {},
                              Duration limit = std::chrono::seconds(60));

}  // namespace filecourier::fixture

#endif  // FILECOURIER_TESTS_CHILD_PROCESS_H_
