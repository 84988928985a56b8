#include "base/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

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

}  // namespace
}  // namespace filecourier
