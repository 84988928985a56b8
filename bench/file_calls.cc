// The floor under a pass's cost per file: times, for every file of a folder,
// the system calls a pass cannot do without (open, fstat for the identity the
// send starts from, read, and fstat again for the check that the file did not
// change while it was sent), then closes them all with close_range, as a pass
// closes a mail's files. Nothing else runs between them: no listing, no
// encoding, no connection.
//
// Usage: file_calls FOLDER [RUNS]
// Prints "files N calls MS ms" with the best of RUNS runs (default 5),
// after a run that warms the caches.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Returns the names of the folder's regular files.
std::vector<std::string> Names(const char* folder) {
  std::vector<std::string> names;
  DIR* dir = opendir(folder);
  if (dir == nullptr) return names;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_type == DT_REG) names.emplace_back(entry->d_name);
  }
  closedir(dir);
  return names;
}

// Makes the calls for every file of `names` in `folder`; returns the
// milliseconds they took, or a negative number when a call failed.
double Run(int folder, const std::vector<std::string>& names) {
  static char block[1 << 16];
  std::vector<int> fds(names.size());
  const auto start = std::chrono::steady_clock::now();
  for (size_t i = 0; i < names.size(); ++i) {
    struct stat st;
    fds[i] = openat(folder, names[i].c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC |
                                                  O_NOFOLLOW);
    if (fds[i] < 0 || fstat(fds[i], &st) != 0 || read(fds[i], block, sizeof block) < 0) {
      return -1;
    }
  }
  for (int fd : fds) {
    struct stat st;
    if (fstat(fd, &st) != 0) return -1;
  }
  // Nothing else opened a descriptor meanwhile: the files' are one run.
  if (!fds.empty() && close_range(fds.front(), fds.back(), 0) != 0) return -1;
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: file_calls FOLDER [RUNS]\n");
    return 2;
  }
  const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  const std::vector<std::string> names = Names(argv[1]);
  const int folder = open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0 || Run(folder, names) < 0) {
    std::perror(argv[1]);
    return 1;
  }
  double best = 1e300;
  for (int i = 0; i < runs; ++i) best = std::min(best, Run(folder, names));
  std::printf("files %zu calls %.1f ms\n", names.size(), best);
  return 0;
}
