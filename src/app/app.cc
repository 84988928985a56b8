#include "app/app.h"

#include <csignal>

namespace filecourier {

int Main(int, char**) {
  // A log line written to a closed pipe must fail, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  return 0;
}

}  // namespace filecourier
