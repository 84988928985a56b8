// A helper program run at start-up (the password command): without a shell,
// within a time limit, its output read through pipes, in a process group of
// its own that ends with it, never left a zombie.
#ifndef FILECOURIER_APP_COMMAND_H_
#define FILECOURIER_APP_COMMAND_H_

#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"

namespace filecourier {

// How a command ended and what it printed.
struct CommandRun {
  bool timed_out = false;  // it was killed at the time limit
  int status = 0;          // its exit status, when no signal ended it
  int signal = 0;          // the signal that ended it; 0 when it exited
  std::string out;         // standard output, up to kMaxCommandOutput bytes
  std::string err;         // standard error, up to kMaxCommandErrors bytes
};

// What is kept of each stream; the rest is read and dropped, so that a
// chatty command never blocks on a full pipe.
inline constexpr size_t kMaxCommandOutput = 64 * 1024;
inline constexpr size_t kMaxCommandErrors = 4 * 1024;

// Runs `argv` (argv[0] looked up in PATH; no shell) with an environment of
// PATH and HOME alone, taken from ours when set, standard input from
// /dev/null, no other descriptor of ours, the default signal actions and
// mask, and a process group of its own. Waits until it exits and then takes
// what its pipes hold, within `limit`; at the limit it is killed. Either
// way, and when it cannot be watched, its whole group is killed (SIGKILL,
// by the group's id, which stays ours until the child is reaped) and the
// child reaped: no process it started in its group outlives the call.
// Fails only when it cannot be started or watched.
Result<CommandRun> RunCommand(const std::vector<std::string>& argv,
                              std::chrono::milliseconds limit);

}  // namespace filecourier

#endif  // FILECOURIER_APP_COMMAND_H_
