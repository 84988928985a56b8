#include "app/password.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>

#include "app/command.h"
#include "base/file.h"
#include "base/path.h"
#include "text/format.h"
#include "text/utf8.h"

namespace filecourier {
namespace {

// Returns the first line of `text` without its LF or CR LF, or why there is
// no password in it.
Result<std::string> FirstLine(std::string_view text) {
  std::string_view line = text.substr(0, text.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (line.empty()) return Fail("its first line is empty");
  // A NUL would split a PLAIN response into forged fields: a file of NUL-
  // separated entries (/proc/self/environ) would go out whole.
  if (text::HoldsControl(line)) return Fail("its first line holds a control character");
  if (line.size() > kMaxPasswordLength) {
    return text::Errorf("its first line is longer than %d bytes", kMaxPasswordLength);
  }
  return std::string(line);
}

// Whether the open `file`, opened as `path`, is an entry of the folder
// `credentials` itself, not a link to a file elsewhere.
bool InCredentialsFolder(const File& file, const std::string& path,
                         const std::string& credentials) {
  struct stat folder, parent, entry;
  return !credentials.empty() && ::stat(credentials.c_str(), &folder) == 0 &&
         ::stat(FolderOf(path).c_str(), &parent) == 0 && parent.st_dev == folder.st_dev &&
         parent.st_ino == folder.st_ino && ::lstat(path.c_str(), &entry) == 0 &&
         entry.st_dev == file.identity().dev && entry.st_ino == file.identity().ino;
}

// Returns the first line of the file `path` once it passes the checks an
// operator expects of a secret's file: a regular file that only its owner
// may read (as ssh asks of a key). In the service's credentials folder
// `credentials`, which systemd keeps private to the service, its group bits
// do not count: systemd gives each copy an ACL for the service's user, which
// shows as group read.
Result<std::string> ReadPasswordFile(const std::string& path, const std::string& credentials) {
  // O_NONBLOCK: a named pipe must not hold the start-up; it is refused below.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return text::Errorf("open: %v", ErrnoText(errno));
  File file(std::move(fd), path);
  const mode_t mode = file.mode();
  if (!S_ISREG(mode)) return Fail("it is not a regular file");
  const mode_t group = InCredentialsFolder(file, path, credentials) ? 0 : S_IRGRP;
  if ((mode & (group | S_IROTH)) != 0) {
    char octal[8];
    std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(mode & 07777));
    return text::Errorf("it is readable by its group or others (mode %s); allow its owner alone",
                        octal);
  }
  std::string content;
  char buf[4096];
  // The first line is all that counts; past the longest there is none.
  while (content.find('\n') == std::string::npos && content.size() <= kMaxPasswordLength + 1) {
    auto n = file.Read(buf, sizeof buf);
    if (!n) return FailureOf(n);
    if (*n == 0) break;
    content.append(buf, *n);
  }
  return FirstLine(content);
}

// Returns the first line of what `argv` prints, or a failure that names the
// command (argv[0] alone: an argument may be a secret's name) and how it
// ended, with its standard error on one line.
Result<std::string> RunPasswordCommand(const std::vector<std::string>& argv,
                                       std::chrono::milliseconds limit) {
  auto run = RunCommand(argv, limit);
  if (!run) return FailureOf(run);
  std::string_view errors = run->err;
  if (errors.ends_with('\n')) errors.remove_suffix(1);
  const std::string said = errors.empty() ? "" : text::Sprintf("; standard error: %q", errors);
  if (run->timed_out) {
    return text::Errorf("%q did not end within %d ms and was killed%s", argv[0], limit.count(),
                        said);
  }
  if (run->signal != 0) {
    return text::Errorf("%q was ended by signal %d%s", argv[0], run->signal, said);
  }
  if (run->status != 0)
    return text::Errorf("%q ended with status %d%s", argv[0], run->status, said);
  auto line = FirstLine(run->out);
  if (!line) return text::Errorf("%q printed no password: %v%s", argv[0], line.error(), said);
  return line;
}

}  // namespace

Status LoadPassword(appConfig& config, std::chrono::milliseconds command_limit,
                    const std::string& credentials) {
  if (!config.PasswordFile.empty()) {
    auto password = ReadPasswordFile(config.PasswordFile, credentials);
    if (!password) {
      return text::Errorf("Could not read the SMTP password from %q %q: %v", "smtp.password_file",
                          config.PasswordFile, password.error());
    }
    config.SMTP.Password = std::move(*password);
  } else if (!config.PasswordCommand.empty()) {
    auto password = RunPasswordCommand(config.PasswordCommand, command_limit);
    if (!password) {
      return text::Errorf("Could not get the SMTP password from %q: %v", "smtp.password_command",
                          password.error());
    }
    config.SMTP.Password = std::move(*password);
  }
  return {};
}

}  // namespace filecourier
