// The SMTP reply reader: a whole session (greeting, EHLO, MAIL, RCPT, DATA,
// end of data, QUIT) against a server whose every byte is the input. The
// bytes wait in a socket whose sending side is shut, so the reader meets
// the real line splitting and the end of the stream.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/unique_fd.h"
#include "smtp/conn.h"
#include "smtp/data_writer.h"
#include "smtp/session.h"

using namespace filecourier;
using namespace filecourier::smtp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A socket buffer holds this much without blocking the writer.
  if (size > 100000) return 0;
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  UniqueFd server(fds[1]);
  for (size_t done = 0; done < size;) {
    ssize_t n = ::write(fds[1], data + done, size - done);
    if (n <= 0) std::abort();
    done += static_cast<size_t>(n);
  }
  shutdown(fds[1], SHUT_WR);

  Limits limits;
  for (Duration* d : {&limits.greeting, &limits.mail, &limits.rcpt, &limits.data,
                      &limits.data_block, &limits.data_end, &limits.command}) {
    *d = std::chrono::seconds(2);
  }
  auto session = Session::Open(NewConn(UniqueFd(fds[0])), "localhost", limits);
  if (!session) return 0;
  Session& s = **session;
  if (s.Mail("a@example.org") && s.Rcpt("b@example.org")) {
    if (auto writer = s.Data()) {
      (void)(*writer)->Write("Subject: x\r\n\r\n.dot\r\n");
      (void)(*writer)->Close();
    }
  }
  (void)s.Quit();
  // Whatever came, a later call fails at once and never waits.
  if (s.Mail("a@example.org")) std::abort();
  return 0;
}
