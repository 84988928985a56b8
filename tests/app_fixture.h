// A pass in a throwaway working folder: an appState logging at debug level
// into memory, the source folder "src", and a clock fixed at 2024-03-05
// 07:08:09 local time.
#ifndef FILECOURIER_TESTS_APP_FIXTURE_H_
#define FILECOURIER_TESTS_APP_FIXTURE_H_

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "base/writer.h"
#include "log/log.h"
#include "tests/temp_folder.h"

namespace filecourier {

inline std::time_t fixedTime() {
  std::tm tm{};
  tm.tm_year = 2024 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = 5;
  tm.tm_hour = 7;
  tm.tm_min = 8;
  tm.tm_sec = 9;
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

class PassTest : public ::testing::Test {
 private:
  StringWriter out_;  // outlives the logger that writes to it

 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    old_cwd_ = std::filesystem::current_path(ec_);
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);
    ASSERT_EQ(mkdir("src", 0755), 0);
    app.log.SetWriter(out_);
    app.log.SetMinLevel(log::LevelDebug);
    app.config.Files.Source = "src";
    app.now = fixedTime;
  }
  void TearDown() override {
    EXPECT_EQ(chdir(old_cwd_.c_str()), 0);
  }

  void clearLog() { out_.clear(); }

  // Empties the working folder but for an empty "src", and the log.
  void reset() {
    clearLog();
    std::vector<std::filesystem::path> entries;
    for (const auto& entry : std::filesystem::directory_iterator(".", ec_)) {
      entries.push_back(entry.path());
    }
    for (const auto& entry : entries) std::filesystem::remove_all(entry, ec_);
    std::filesystem::create_directory("src", ec_);
  }

  // Writes `content` to `path`, relative to the working folder.
  static void put(const std::string& path, const std::string& content) {
    std::ofstream(path) << content;
  }

  // Returns the log with the stamps cut off: "[debug] main.app.run: ...".
  std::string lines() const {
    std::string out;
    std::string_view text = out_.text();
    while (!text.empty()) {
      size_t end = text.find('\n');
      std::string_view line = text.substr(0, end == std::string_view::npos ? text.size() : end + 1);
      text.remove_prefix(line.size());
      if (line.starts_with('[')) line.remove_prefix(std::min(line.find(']') + 1, line.size()));
      out.append(line);
    }
    return out;
  }

  // Returns everything below the working folder, one entry a line in byte
  // order: "out/" for a folder, "src/a.txt=content", "src/l -> target",
  // "src/p|" for a named pipe.
  std::string tree() {
    std::set<std::string> entries;
    for (auto it = std::filesystem::recursive_directory_iterator(".", ec_);
         !ec_ && it != std::filesystem::recursive_directory_iterator(); it.increment(ec_)) {
      std::string path = it->path().lexically_relative(".").string();
      auto type = it->symlink_status(ec_).type();
      if (type == std::filesystem::file_type::directory) {
        entries.insert(path + "/");
      } else if (type == std::filesystem::file_type::symlink) {
        entries.insert(path + " -> " + std::filesystem::read_symlink(it->path(), ec_).string());
      } else if (type == std::filesystem::file_type::fifo) {
        entries.insert(path + "|");
      } else {
        std::ifstream in(it->path());
        entries.insert(path + "=" + std::string(std::istreambuf_iterator<char>(in), {}));
      }
    }
    std::string out;
    for (const auto& e : entries) out += e + "\n";
    return out;
  }

  appState app;

 private:
  fixture::TempFolder dir_;
  std::filesystem::path old_cwd_;
  std::error_code ec_;
};

}  // namespace filecourier

#endif  // FILECOURIER_TESTS_APP_FIXTURE_H_
