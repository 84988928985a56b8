#include "base/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "tests/temp_folder.h"

namespace filecourier {
namespace {

// What a writer may do to a file between its opening and the end of a send.
TEST(FileTest, ChangedSeesEveryChange) {
  struct Case {
    const char* what;
    std::function<void(const std::string& path)> change;
    bool changed;
  };
  const Case cases[] = {
      {"nothing", [](const std::string&) {}, false},
      {"append",
       [](const std::string& p) {
         UniqueFd fd(::open(p.c_str(), O_WRONLY | O_APPEND));
         ASSERT_EQ(::write(fd.get(), "x", 1), 1);
       },
       true},
      {"same size, new time",
       [](const std::string& p) {
         struct timespec times[2] = {{0, UTIME_OMIT}, {12345, 0}};
         ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
       },
       true},
      {"mode only (change time)",
       [](const std::string& p) { ASSERT_EQ(::chmod(p.c_str(), 0600), 0); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fixture::TempFolder dir;
    const std::string path = dir.Write("a.bin", "abc");
    File file(UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)), path);
    EXPECT_EQ(file.identity().size, 3);
    // Change time has nanosecond stamps but a coarse clock; step past it.
    ::usleep(20000);
    c.change(path);
    Result<bool> changed = file.Changed();
    ASSERT_TRUE(changed.has_value()) << changed.error().text();
    EXPECT_EQ(*changed, c.changed);
  }
}

TEST(FileTest, ChangedFailsForABadDescriptor) {
  File file(UniqueFd(), "gone");
  Result<bool> changed = file.Changed();
  ASSERT_FALSE(changed.has_value());
  EXPECT_EQ(changed.error().text(), "stat gone: Bad file descriptor");
}

// Closing many files at once closes each of them, and nothing between
// them: runs of descriptors with another's descriptor in a gap, and a file
// already closed.
TEST(FileTest, CloseAllClosesTheFilesAndNothingElse) {
  fixture::TempFolder dir;
  const std::string path = dir.Write("a.bin", "abc");
  const auto open_file = [&] {
    return File(UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)), path);
  };
  const auto is_open = [](int fd) { return ::fcntl(fd, F_GETFD) != -1; };
  std::vector<File> files;
  for (int i = 0; i < 3; ++i) files.push_back(open_file());
  UniqueFd other(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  for (int i = 0; i < 3; ++i) files.push_back(open_file());
  files[4].Close();
  // In another order than their descriptors.
  std::swap(files[0], files[5]);
  std::vector<int> fds;
  for (const File& file : files) fds.push_back(file.fd());

  File::CloseAll(files);
  for (size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(files[i].fd(), -1) << i;
    if (fds[i] >= 0) {
      EXPECT_FALSE(is_open(fds[i])) << fds[i];
    }
  }
  EXPECT_TRUE(is_open(other.get()));
}

}  // namespace
}  // namespace filecourier
