// Runs a built program as a child process and captures what it printed.
#ifndef FILECOURIER_TESTS_RUN_PROGRAM_H_
#define FILECOURIER_TESTS_RUN_PROGRAM_H_

#include <string>
#include <vector>

#include "base/error.h"

namespace filecourier::fixture {

struct ProgramOptions {
  std::string dir = ".";   // working folder
  std::string tz = "UTC0";  // TZ of the child
  // Standard output is a pipe whose reading end is already closed.
  bool closed_stdout = false;
  // Descriptor 1 is not open at all in the child.
  bool no_stdout = false;
};

struct ProgramRun {
  int status = -1;  // exit status; -1 when ended by a signal
  int signal = 0;   // the signal that ended it
  std::string out, err;  // out stays empty with closed_stdout and no_stdout
};

// Runs `binary` with `args` (argv[0] is `binary`), standard input empty and
// SIGPIPE at its default action; waits for it to end. Fails only when the
// child could not be started or its output not read.
Result<ProgramRun> RunProgram(const std::string& binary, const std::vector<std::string>& args,
                      const ProgramOptions& options = {});

}  // namespace filecourier::fixture

#endif  // FILECOURIER_TESTS_RUN_PROGRAM_H_
