// A process that a test starts (a server, a TLS tool, the program itself),
// ended by its pid when the object goes.
#ifndef FILECOURIER_TESTS_CHILD_PROCESS_H_
#define FILECOURIER_TESTS_CHILD_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/unique_fd.h"

namespace filecourier::fixture {

using Duration = std::chrono::milliseconds;

class ChildProcess {
 public:
  // Starts argv[0] (a path) with `argv` and our environment plus `env`
  // ("NAME=value", replacing an inherited NAME). Its standard input is a
  // pipe held open until CloseStdin or Stop; its standard output and error
  // go to one pipe that ReadLine and ReadAll read.
  static Result<ChildProcess> Start(const std::vector<std::string>& argv,
                                    const std::vector<std::string>& env = {});
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ~ChildProcess() { Stop(); }

  pid_t pid() const { return pid_; }
  // Returns the next output line without its LF, within `timeout`; fails at
  // the time limit or at the end of the output.
  Result<std::string> ReadLine(Duration timeout);
  // Returns the rest of the output up to its end, within `timeout`.
  Result<std::string> ReadAll(Duration timeout);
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
  ChildProcess(pid_t pid, UniqueFd pidfd, UniqueFd in, UniqueFd out)
      : pid_(pid), pidfd_(std::move(pidfd)), stdin_(std::move(in)), out_(std::move(out)) {}
  // Reads more output within `timeout`; returns false at its end.
  Result<bool> fill(Duration timeout);

  pid_t pid_ = -1;
  UniqueFd pidfd_;
  UniqueFd stdin_;
  UniqueFd out_;
  std::string buffered_;
  bool reaped_ = false;
  int status_ = 0;
};

}  // namespace filecourier::fixture

#endif  // FILECOURIER_TESTS_CHILD_PROCESS_H_
