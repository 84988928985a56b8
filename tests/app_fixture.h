// A pass in a throwaway folder: an appState logging at debug level into
// memory, the source folder "src", and a clock fixed at 2024-03-05 07:08:09
// local time.
#ifndef FILECOURIER_TESTS_APP_FIXTURE_H_
#define FILECOURIER_TESTS_APP_FIXTURE_H_

#include <gtest/gtest.h>
#include <sys/stat.h>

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

inline std::time_t FixedTime() {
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

// A pass in a throwaway folder, named by absolute paths so that the test
// process keeps its working folder: the helpers take paths relative to the
// folder, and the folder's own path shows as "$TMP" in what tests compare.
class PassFolderTest : public ::testing::Test {
 private:
  StringWriter out_;  // outlives the logger that writes to it

 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    root_ = dir_.path();
    ASSERT_EQ(mkdir(At("src").c_str(), 0755), 0);
    app.log.SetWriter(out_);
    app.log.SetMinLevel(log::LevelDebug);
    app.config.Files.Source = At("src");
    app.now = FixedTime;
  }

  // Returns the absolute path of `path`, relative to the temporary folder.
  static std::string At(const std::string& path) { return root_ + "/" + path; }

  // Returns `text` with every mention of the temporary folder as "$TMP".
  static std::string Shown(std::string text) {
    if (root_.empty()) return text;
    for (size_t pos = 0; (pos = text.find(root_, pos)) != std::string::npos; pos += 4) {
      text.replace(pos, root_.size(), "$TMP");
    }
    return text;
  }

  void ClearLog() { out_.clear(); }

  // Empties the temporary folder but for an empty "src", and the log.
  void ResetFolder() {
    ClearLog();
    std::vector<std::filesystem::path> entries;
    for (const auto& entry : std::filesystem::directory_iterator(root_, ec_)) {
      entries.push_back(entry.path());
    }
    for (const auto& entry : entries) std::filesystem::remove_all(entry, ec_);
    std::filesystem::create_directory(At("src"), ec_);
  }

  // Writes `content` to `path`, relative to the temporary folder.
  static void Put(const std::string& path, const std::string& content) {
    std::ofstream(At(path)) << content;
  }

  // Returns the log with the stamps cut off: "[debug] main.app.run: ...".
  std::string Lines() const {
    std::string out;
    std::string_view text = out_.text();
    while (!text.empty()) {
      size_t end = text.find('\n');
      std::string_view line = text.substr(0, end == std::string_view::npos ? text.size() : end + 1);
      text.remove_prefix(line.size());
      if (line.starts_with('[')) line.remove_prefix(std::min(line.find(']') + 1, line.size()));
      out.append(line);
    }
    return Shown(out);
  }

  // Returns everything below the temporary folder, one entry a line in byte
  // order: "out/" for a folder, "src/a.txt=content", "src/l -> target",
  // "src/p|" for a named pipe.
  std::string Tree() {
    std::set<std::string> entries;
    for (auto it = std::filesystem::recursive_directory_iterator(root_, ec_);
         !ec_ && it != std::filesystem::recursive_directory_iterator(); it.increment(ec_)) {
      std::string path = it->path().lexically_relative(root_).string();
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
  // The folder of the running test: static, so that the cases' plain
  // functions can name paths in it.
  static inline std::string root_;
  std::error_code ec_;
};

}  // namespace filecourier

#endif  // FILECOURIER_TESTS_APP_FIXTURE_H_
