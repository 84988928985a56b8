// An in-memory source folder, for tests of the disposal's decisions: each
// entry is a file with its inode and stamps, or a link to another entry.
// Entries of made folders are named by path ("out/a.txt"); a folder may lie
// on another mount, which no rename reaches.
#ifndef FILECOURIER_TESTS_MEMORY_FOLDER_H_
#define FILECOURIER_TESTS_MEMORY_FOLDER_H_

#include <errno.h>
#include <sys/stat.h>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "pass/source_folder.h"

namespace filecourier::fixture {

class MemoryFolder final : public SourceFolder {
 public:
  // Adds the file `name`, a new one.
  void AddFile(const std::string& name) { entries_[name] = {.ino = ++last_ino_}; }
  // Adds the link `name` leading to the entry `target`.
  void AddLink(const std::string& name, const std::string& target) {
    entries_[name] = {.ino = ++last_ino_, .target = target};
  }
  // Appends to the file `name`, as a writer would.
  void Append(const std::string& name) {
    ++entries_[name].size;
    ++entries_[name].mtime;
  }
  void Erase(const std::string& name) { entries_.erase(name); }
  // Puts the folder `path`, when made, on another mount.
  void AddMount(const std::string& path) { mounts_.insert(path); }

  // What CopyNoReplace does: fail with `copy_failure` when not empty, else
  // copy, then call `during_copy` (when set). Remove fails for the names in
  // `stuck`.
  std::string copy_failure;
  std::function<void(MemoryFolder&)> during_copy;
  std::set<std::string> stuck;

  // Returns the folders and entries, one a line in byte order: "out/" for a
  // folder, "l -> target" for a link.
  std::string Tree() const {
    std::set<std::string> lines;
    for (const std::string& folder : folders_) lines.insert(folder + "/");
    for (const auto& [name, e] : entries_)
      lines.insert(e.target.empty() ? name : name + " -> " + e.target);
    std::string out;
    for (const std::string& line : lines) out += line + "\n";
    return out;
  }

  Result<std::optional<struct stat>> Inspect(const std::string& name, bool follow) override {
    auto it = entries_.find(name);
    if (follow && it != entries_.end() && !it->second.target.empty()) {
      it = entries_.find(it->second.target);
    }
    if (it == entries_.end()) return std::nullopt;
    struct stat st {};
    st.st_dev = 1;
    st.st_ino = it->second.ino;
    st.st_mode = it->second.target.empty() ? S_IFREG : S_IFLNK;
    st.st_size = it->second.size;
    st.st_mtim.tv_sec = it->second.mtime;
    return st;
  }
  Status Remove(const std::string& name) override {
    if (stuck.contains(name)) return Fail(ErrnoText(EBUSY));
    if (entries_.erase(name) == 0) return Fail(ErrnoText(ENOENT));
    return {};
  }
  Result<MadeFolder> MakeFolder(const std::string& path) override {
    if (entries_.contains(path)) return Fail("mkdir " + path + ": " + ErrnoText(ENOTDIR));
    folders_.insert(path);
    return MadeFolder{.path = path, .fd = UniqueFd()};  // no descriptor in memory
  }
  Status RenameNoReplace(const std::string& name, const MadeFolder* into,
                         const std::string& to) override {
    const std::string path = into != nullptr ? into->path + "/" + to : to;
    auto it = entries_.find(name);
    if (it == entries_.end()) return Fail(ErrnoText(ENOENT));
    if (entries_.contains(path)) return Fail(ErrnoText(EEXIST));
    if (into != nullptr && mounts_.contains(into->path)) {
      return Fail(ErrnoText(EXDEV), ErrorKind::kOtherFileSystem);
    }
    entries_[path] = it->second;
    entries_.erase(name);
    return {};
  }
  Result<PlacedCopy> CopyNoReplace(const SentFile& file, const MadeFolder& into,
                                   const std::string& to, const CopyHook&) override {
    if (!copy_failure.empty()) return Fail(copy_failure);
    const std::string path = into.path + "/" + to;
    auto it = entries_.find(std::string(file.name));
    if (it == entries_.end()) return Fail(ErrnoText(ENOENT));
    if (entries_.contains(path)) return Fail(ErrnoText(EEXIST));
    Entry copy = it->second;
    copy.ino = ++last_ino_;
    entries_[path] = copy;
    if (during_copy) during_copy(*this);
    return PlacedCopy{.dev = 1, .ino = copy.ino, .made = true};
  }
  Status RemoveCopy(const MadeFolder& into, const std::string& to,
                    const PlacedCopy& copy) override {
    const std::string path = into.path + "/" + to;
    auto it = entries_.find(path);
    if (it == entries_.end() || it->second.ino != copy.ino) return Fail("not the copy");
    entries_.erase(it);
    return {};
  }

 private:
  struct Entry {
    ino_t ino = 0;
    off_t size = 0;
    time_t mtime = 0;
    std::string target{};  // a link's; empty for a file
  };
  std::map<std::string, Entry> entries_;
  std::set<std::string> folders_;
  std::set<std::string> mounts_;
  ino_t last_ino_ = 0;
};

}  // namespace filecourier::fixture

#endif  // FILECOURIER_TESTS_MEMORY_FOLDER_H_
