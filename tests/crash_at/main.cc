// The program as built, but ended by SIGKILL the first time its pass reaches
// the step named by FILECOURIER_CRASH_AT, a step of the journal ("sent",
// "before-accepted", ...; see JournalStepName) or of a copy ("copy-created",
// ...; see CopyStepName), or the Nth time for "STEP:N" (a pass of several
// mails meets each step once a mail): a crash at a chosen point, for the
// tests that prove what the next pass makes of it. Only tests build and
// start this binary; the program itself reads no such variable.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string_view>

#include "app/app.h"

namespace {

// Returns a hook for steps of type Step that kills the process at `at`'s
// `times`th passing; empty when there is no such step.
template <class Step>
std::function<void(Step)> KillAt(std::optional<Step> at, int times) {
  if (!at) return {};
  return [at = *at, times](Step step) mutable {
    if (step == at && --times == 0) ::kill(::getpid(), SIGKILL);
  };
}

}  // namespace

int main(int argc, char** argv) {
  std::string_view name;
  int times = 1;
  if (const char* value = std::getenv("FILECOURIER_CRASH_AT")) {
    name = value;
    if (size_t colon = name.find(':'); colon != std::string_view::npos) {
      times = std::atoi(value + colon + 1);
      name = name.substr(0, colon);
    }
  }
  return filecourier::Main(argc, argv, {}, KillAt(filecourier::JournalStepNamed(name), times),
                           filecourier::kPasswordCommandLimit,
                           KillAt(filecourier::CopyStepNamed(name), times));
}
