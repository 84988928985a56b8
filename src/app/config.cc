#include "app/config.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <vector>

#include "app/config_decoder.h"
#include "base/file.h"
#include "base/path.h"
#include "smtp/auth/config.h"
#include "text/format.h"
#include "text/utf8.h"

namespace filecourier {
namespace {

// A disposal that can never succeed would leave every sent file in place,
// to be mailed again at each pass: a move needs a destination, a rename a
// new name, which stays in the folder it is made for (a "/" would lead files
// elsewhere). Only switches in use count; deleting wins over both.
Status CheckDisposal(const Files& files) {
  if (files.DeleteSourceFiles) return {};
  if (files.MoveSourceFiles && files.Destination.empty()) {
    return text::Errorf("%q is on, but %q is empty", "files.move_source_files",
                        "files.destination");
  }
  if (!files.RenameSourceFiles) return {};
  if (files.Rename.empty()) {
    return text::Errorf("%q is on, but %q is empty", "files.rename_source_files", "files.rename");
  }
  if (files.Rename.find('/') == std::string::npos) return {};
  return Fail(R"("files.rename" must be one name, without "/")");
}

// Only the two values; anything else would leave the status in doubt.
Status CheckExitStatus(const appConfig& config) {
  if (config.exit_status == kAlwaysZero || config.exit_status == kOnFailure) return {};
  return text::Errorf("%q must be %q or %q, not %q", "exit_status", kAlwaysZero, kOnFailure,
                      config.exit_status);
}

}  // namespace

int FailureExitStatus(const appConfig& config) {
  return config.exit_status == kOnFailure ? kFailedPassStatus : 0;
}

Status CheckCredentialKeys(const appConfig& config) {
  const auto conflict = [](std::string_view a, std::string_view b) {
    return text::Errorf("%q and %q cannot be used together", a, b);
  };
  const bool file = !config.password_file.empty(), command = !config.password_command.empty();
  if (file && !config.SMTP.Password.empty()) return conflict("smtp.password_file", "smtp.password");
  if (command && !config.SMTP.Password.empty()) {
    return conflict("smtp.password_command", "smtp.password");
  }
  if (command && file) return conflict("smtp.password_command", "smtp.password_file");
  if (command && config.password_command.front().empty()) {
    return text::Errorf("%q must name a program", "smtp.password_command[0]");
  }
  // A NUL would split a PLAIN response into forged fields, a ^A an OAuth
  // one; no mechanism has a use for any control character.
  const std::pair<std::string_view, const std::string&> credentials[] = {
      {"smtp.username", config.SMTP.Username}, {"smtp.password", config.SMTP.Password}};
  for (const auto& [key, value] : credentials) {
    if (text::HoldsControl(value)) return text::Errorf("%q must not hold a control character", key);
  }
  const std::vector<std::string>& auth = config.SMTP.auth;
  for (size_t i = 0; i < auth.size(); ++i) {
    if (auth[i] == smtp::kNoAuth) {
      if (auth.size() > 1) return text::Errorf("%q must stand alone in %q", auth[i], "smtp.auth");
    } else if (!smtp::IsMechanismName(auth[i])) {
      return text::Errorf("%q must be one of PLAIN, LOGIN, XOAUTH2 and OAUTHBEARER, not %q",
                          text::Sprintf("smtp.auth[%d]", i), auth[i]);
    }
  }
  if (smtp::WithoutAuth(config.SMTP)) {
    // A credential that would never be sent is a mistake, not a default.
    const std::pair<std::string_view, bool> sources[] = {
        {"smtp.username", !config.SMTP.Username.empty()},
        {"smtp.password", !config.SMTP.Password.empty()},
        {"smtp.password_file", file},
        {"smtp.password_command", command}};
    for (const auto& [key, given] : sources) {
      if (given) {
        return text::Errorf(
            R"(%q cannot be used with "smtp.auth": ["NONE"], which sends no credential)", key);
      }
    }
  }
  return {};
}

Status CheckMailHeaders(const mime::Mail& mail) {
  const auto refuse = [](std::string_view key) {
    return text::Errorf("%q must not hold a control character other than tab", key);
  };
  if (text::HoldsControl(mail.From, "\t")) return refuse("mail.from");
  // The From line cannot be folded, and servers refuse a line over 998
  // octets (RFC 5322 section 2.1.1).
  constexpr size_t kMaxFrom = 998 - std::string_view("From: ").size();
  if (mail.From.size() > kMaxFrom) {
    return text::Errorf("%q is longer than a header line allows (at most %d bytes)", "mail.from",
                        kMaxFrom);
  }
  const std::pair<std::string_view, const std::vector<std::string>*> lists[] = {
      {"mail.to", &mail.To}, {"mail.copy", &mail.Copy}, {"mail.blind_copy", &mail.BlindCopy}};
  for (const auto& [key, list] : lists) {
    for (size_t i = 0; i < list->size(); ++i) {
      if (text::HoldsControl((*list)[i], "\t")) return refuse(text::Sprintf("%s[%d]", key, i));
    }
  }
  if (text::HoldsControl(mail.Subject, "\t")) return refuse("mail.subject");
  return {};
}

Result<std::unique_ptr<const RE2>> getFilesSourceRegex(const Files& files) {
  RE2::Options options;
  options.set_log_errors(false);
  auto re = std::make_unique<const RE2>(files.SourceRegex, options);
  if (!re->ok()) return Fail(re->error());
  return re;
}

Status CheckJournal(const Files& files, const std::string& config_path,
                    const std::string& log_path) {
  if (files.journal.empty()) return {};
  const std::string& path = files.journal;
  const std::string folder = FolderOf(path);
  struct stat journal_folder, source_folder, entry;
  if (::stat(folder.c_str(), &journal_folder) != 0) {
    return text::Errorf("Could not use journal %q: stat %s: %v", path, folder, ErrnoText(errno));
  }
  if (::lstat(path.c_str(), &entry) == 0 && S_ISLNK(entry.st_mode)) {
    return text::Errorf("Could not use journal %q: it is a symbolic link", path);
  }
  // A source folder that cannot be inspected now fails the pass later.
  if (::stat(files.Source.c_str(), &source_folder) == 0 &&
      journal_folder.st_dev == source_folder.st_dev &&
      journal_folder.st_ino == source_folder.st_ino) {
    return text::Errorf(
        "Could not use journal %q: it lies in the source folder %q, where the filter could select "
        "it",
        path, files.Source);
  }
  // A typo that names another file of ours: taken for a journal, it would
  // be refused at each pass, or (empty) overwritten.
  const std::pair<std::string_view, const std::string&> ours[] = {
      {"configuration file", config_path}, {"log file", log_path}};
  for (const auto& [what, other] : ours) {
    struct stat file, journal;
    if (!other.empty() && ::stat(other.c_str(), &file) == 0 &&
        ::stat(path.c_str(), &journal) == 0 && file.st_dev == journal.st_dev &&
        file.st_ino == journal.st_ino) {
      return text::Errorf("Could not use journal %q: it is the %s %q", path, what, other);
    }
  }
  return {};
}

Status LoadConfig(const std::string& path, appConfig& config, std::vector<std::string>* unknown) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    int err = errno;
    return text::Errorf("Could not open configuration file for reading: %v",
                        text::Sprintf("open %s: %v", path, ErrnoText(err)));
  }
  File file(std::move(fd), path);
  Result<std::string> content = ReadAll(file, kMaxConfigSize);
  if (!content) return text::Errorf("Could not decode configuration: %v", content.error());
  if (Status s = DecodeConfig(*content, config, unknown); !s) {
    return text::Errorf("Could not decode configuration: %v", s.error());
  }
  for (const Status& check : {CheckDisposal(config.Files), CheckMailHeaders(config.Mail),
                              CheckCredentialKeys(config), CheckExitStatus(config)}) {
    if (!check) return text::Errorf("Invalid configuration: %v", check.error());
  }
  return {};
}

}  // namespace filecourier
