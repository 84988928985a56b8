// The program as built, but ended by SIGKILL the first time its pass reaches
// the journal step named by FILECOURIER_CRASH_AT ("sent", "before-accepted",
// ...; see JournalStepName), or the Nth time for "STEP:N" (a pass of several
// mails meets each step once a mail): a crash at a chosen point, for the
// tests that prove what the next pass makes of it. Only tests build and
// start this binary; the program itself reads no environment variable.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "app/app.h"

int main(int argc, char** argv) {
  filecourier::Journal::Hook hook;
  if (const char* value = std::getenv("FILECOURIER_CRASH_AT")) {
    std::string_view name(value);
    int times = 1;
    if (size_t colon = name.find(':'); colon != std::string_view::npos) {
      times = std::atoi(value + colon + 1);
      name = name.substr(0, colon);
    }
    if (auto at = filecourier::JournalStepNamed(name)) {
      hook = [at = *at, times](filecourier::JournalStep step) mutable {
        if (step == at && --times == 0) ::kill(::getpid(), SIGKILL);
      };
    }
  }
  return filecourier::Main(argc, argv, {}, std::move(hook));
}
