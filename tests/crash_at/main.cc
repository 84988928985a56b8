// The program as built, but ended by SIGKILL the first time its pass reaches
// the journal step named by FILECOURIER_CRASH_AT ("sent", "before-accepted",
// ...; see JournalStepName): a crash at a chosen point, for the tests that
// prove what the next pass makes of it. Only tests build and start this
// binary; the program itself reads no environment variable.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>

#include "app/app.h"

int main(int argc, char** argv) {
  filecourier::Journal::Hook hook;
  if (const char* name = std::getenv("FILECOURIER_CRASH_AT")) {
    if (auto at = filecourier::JournalStepNamed(name)) {
      hook = [at = *at](filecourier::JournalStep step) {
        if (step == at) ::kill(::getpid(), SIGKILL);
      };
    }
  }
  return filecourier::Main(argc, argv, {}, std::move(hook));
}
