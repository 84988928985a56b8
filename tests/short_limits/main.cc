// The program as built, but with every SMTP time limit and the password
// command's set to FILECOURIER_TEST_LIMIT_MS milliseconds when that is set:
// the tests that stage a silent server or a hanging command need limits of a
// second, where the program's own run to minutes. Only tests build and start this binary; the
// program itself reads no environment variable.
#include <cstdlib>

#include "app/app.h"

int main(int argc, char** argv) {
  filecourier::smtp::Limits limits;
  std::chrono::milliseconds password_command = filecourier::kPasswordCommandLimit;
  if (const char* text = std::getenv("FILECOURIER_TEST_LIMIT_MS")) {
    const filecourier::Duration each(std::atoi(text));
    password_command = each;
    limits = {.connect = each,
              .handshake = each,
              .greeting = each,
              .mail = each,
              .rcpt = each,
              .data = each,
              .data_block = each,
              .data_end = each,
              .command = each};
  }
  return filecourier::Main(argc, argv, limits, {}, password_command);
}
