// The file-system steps of a pass, taken relative to the open source folder
// so that each acts on the folder that was listed, whatever its path leads to
// meanwhile.
#ifndef FILECOURIER_PASS_SOURCE_FOLDER_H_
#define FILECOURIER_PASS_SOURCE_FOLDER_H_

#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/file.h"
#include "base/file_identity.h"
#include "base/unique_fd.h"
#include "pass/copy.h"

namespace filecourier {

// One entry of the source folder as the listing saw it: a regular file or a
// link. A link's own device and inode are taken by the listing; a regular
// file's are those of the file opened under its name, without following a
// link, so that the listing need not inspect the entries it will not open.
struct SourceEntry {
  std::string_view name;  // in its listing's names, ended by a NUL
  bool link = false;
  dev_t dev = 0;  // of a link
  ino_t ino = 0;
};

// The regular files and links of the source folder. Move-only: the entries
// point into `names`, whose bytes stay in place when it is moved.
struct Listing {
  Listing() = default;
  Listing(Listing&&) = default;
  Listing& operator=(Listing&&) = default;
  Listing(const Listing&) = delete;
  Listing& operator=(const Listing&) = delete;

  std::vector<char> names;           // every name, each ended by a NUL
  std::vector<SourceEntry> entries;  // sorted by name byte by byte
};

// Returns how the listing takes the entry `name` (ended by a NUL) of the open
// folder `folder`, whose type the file system gave as `type` (a d_type,
// DT_UNKNOWN where it gives none): none for an entry left out, or the
// system's reason when it cannot be inspected.
Result<std::optional<SourceEntry>> ListedEntry(int folder, std::string_view name,
                                               unsigned char type);

// A selected file of a pass, from its listing to its disposal: what its
// mail carried of it, as the journal records it and the disposal checks it
// before acting.
struct SentFile {
  SentFile() = default;
  // The file `file` (ended by a NUL) whose entry was `listed` (a link's own
  // status) and whose file was `opened`: a link when the two are not one
  // file.
  SentFile(const char* file, const FileIdentity& listed, const FileIdentity& opened);
  // The file of the listing's `entry`, not yet opened.
  explicit SentFile(const SourceEntry& entry)
      : name(entry.name.data()), link(entry.link), link_dev(entry.dev), link_ino(entry.ino) {}

  // Returns the entry as the listing saw it, to open it by.
  SourceEntry entry() const {
    return {.name = name, .link = link, .dev = link_dev, .ino = link_ino};
  }
  // Returns the device and inode of the entry as listed: a link's own, else
  // the file's.
  FileIdentity listed() const;

  // Its name in the source folder, ended by a NUL: in the names of the
  // listing (or of the journal's records), which must outlive it. A pointer,
  // not a view: a pass holds one SentFile for each of many files.
  const char* name = "";
  bool link = false;  // the entry is a symbolic link
  dev_t link_dev = 0;  // of a link: its own, as listed
  ino_t link_ino = 0;
  // Of the file as opened and sent; before its mail opened it, as the
  // listing found it (with max_mail_size) or all zero.
  FileIdentity identity;
};

// A folder made by SourceFolder::MakeFolder, as the target of a rename: the
// real folder keeps its descriptor, an in-memory one its path.
struct MadeFolder {
  std::string path;
  UniqueFd fd;
};

// The steps of the disposal and of the journal's settling: those whose
// decisions tests check on a folder in memory.
class SourceFolder {
 public:
  virtual ~SourceFolder() = default;
  // Returns the status of the entry `name` (with `follow`, of what a link
  // leads to), none when there is no such entry, or the system's reason.
  virtual Result<std::optional<struct stat>> Inspect(const std::string& name, bool follow) = 0;
  // Removes the entry `name`: a link itself, never what it leads to. A
  // failure carries the system's reason alone.
  virtual Status Remove(const std::string& name) = 0;
  // Makes the folder `path` (from the working folder, or absolute) with its
  // missing parents, each with the bits 0750 less the umask.
  virtual Result<MadeFolder> MakeFolder(const std::string& path) = 0;
  // Renames the entry `name` to `to` in `into` (none: this folder), failing
  // when `to` exists; a link is moved as the link. A failure carries the
  // system's reason alone, of the kind kOtherFileSystem where no rename
  // reaches `into`.
  virtual Status RenameNoReplace(const std::string& name, const MadeFolder* into,
                                 const std::string& to) = 0;
  // Copies the entry of `file` to `to` in `into`, where no rename reaches,
  // as CopyNoReplace does: whole, synced and without replacing anything, or
  // not at all; `step` is called after each step.
  virtual Result<PlacedCopy> CopyNoReplace(const SentFile& file, const MadeFolder& into,
                                           const std::string& to, const CopyHook& step) = 0;
  // Removes `copy`, named `to` in `into`, when it is still there (RemoveCopy).
  virtual Status RemoveCopy(const MadeFolder& into, const std::string& to,
                            const PlacedCopy& copy) = 0;
};

// The source folder, opened once: besides the steps above, those that only
// the pass takes on the real folder.
class RealSourceFolder final : public SourceFolder {
 public:
  // Opens the folder `path`; the failure reads "open <path>: <reason>".
  static Result<RealSourceFolder> Open(const std::string& path);

  // Takes the folder's lock, held until the object goes. Returns false when
  // another process holds it, or the system's reason when it cannot be taken.
  Result<bool> Lock();
  // Returns the regular files and symbolic links of the folder, sorted by
  // name byte by byte, read through a duplicate of its descriptor. The type
  // comes from the listing where the file system gives it; an entry of
  // unknown type, and every link, is inspected without following links.
  // Folders, links to folders, named pipes, sockets and devices are left out,
  // and so is an entry that vanished before its inspection. A link whose
  // target cannot be inspected (a dangling link) is kept, so that opening it
  // reports why. Any other failure fails the listing.
  Result<Listing> List() const;
  // Opens `entry` for reading, without waiting and without taking a
  // terminal, as the file named by the folder's path and its name; a link is
  // followed, a regular file's name must still be no link, and sets
  // `identity` to the file's as opened. Fails with the system's reason,
  // leaving `identity` as it was. Anything but a regular file or a folder
  // fails, so that a link to a named pipe or a device cannot hang the pass
  // or be read for ever. The File views this folder's path, the entry's
  // name and `identity`, which must outlive it.
  Result<File> OpenFile(const SourceEntry& entry, FileIdentity& identity) const;
  // Whether the deepest existing folder on the way to `path` is on another
  // file system or mount than this folder, so that no rename reaches it;
  // false when either cannot be inspected.
  bool OnAnotherMount(const std::string& path) const;

  Result<std::optional<struct stat>> Inspect(const std::string& name, bool follow) override;
  Status Remove(const std::string& name) override;
  Result<MadeFolder> MakeFolder(const std::string& path) override;
  Status RenameNoReplace(const std::string& name, const MadeFolder* into,
                         const std::string& to) override;
  Result<PlacedCopy> CopyNoReplace(const SentFile& file, const MadeFolder& into,
                                   const std::string& to, const CopyHook& step) override;
  Status RemoveCopy(const MadeFolder& into, const std::string& to,
                    const PlacedCopy& copy) override;

 private:
  RealSourceFolder(UniqueFd fd, std::string path);

  UniqueFd fd_;
  std::string path_;    // as configured: for failure texts
  std::string prefix_;  // the clean path of the folder, to which a name is added
};

}  // namespace filecourier

#endif  // FILECOURIER_PASS_SOURCE_FOLDER_H_
