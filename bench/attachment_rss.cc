// Composes one message with an attachment of the given size (a sparse file)
// through a discarding sink, and prints the time taken and the peak RSS.
// Usage: attachment_rss MIB
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "mime/compose.h"

namespace {

// Measures what composing a mail costs in memory and time. main hands writeMessage one File on an
// unlinked temporary file and this sink, which keeps a byte count and drops the data, so the
// message itself adds nothing to the peak RSS.
class DiscardWriter : public filecourier::Writer {
 public:
  filecourier::Status Write(std::string_view data) override {
    written += data.size();
    return {};
  }
  size_t written = 0;
};

}  // namespace

int main(int argc, char** argv) {
  using namespace filecourier;
  if (argc != 2) {
    std::fprintf(stderr, "usage: attachment_rss MIB\n");
    return 2;
  }
  // Shifting by 20 turns MiB into bytes: 3 becomes 3145728.
  const off_t size = static_cast<off_t>(std::atoll(argv[1])) << 20;
  char path[] = "/tmp/attachment_rssXXXXXX";
  int fd = ::mkstemp(path);
  // ftruncate extends the empty file without writing data, so it reads as zeros and even a large
  // size takes almost no disk space.
  if (fd < 0 || ::ftruncate(fd, size) != 0) {
    std::perror("attachment file");
    return 1;
  }
  ::unlink(path);
  File files[] = {File(UniqueFd(fd), "/src/data.bin")};
  mime::Mail mail;
  mail.To = {"a@example.org"};
  mail.Body = "See the attachment.\n";
  DiscardWriter sink;
  auto start = std::chrono::steady_clock::now();
  auto st = mime::writeMessage(sink, mail, files, nullptr);
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  if (!st) {
    std::fprintf(stderr, "%s\n", st.error().text().c_str());
    return 1;
  }
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  // CPU time covers the whole process since it started, while the wall time spans writeMessage
  // alone.
  double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
               static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  std::printf("attachment %lld MiB: message %zu bytes, %.2f s wall, %.2f s CPU, peak RSS %ld KiB\n",
              static_cast<long long>(size >> 20), sink.written, took.count(), cpu, usage.ru_maxrss);
  return 0;
}
