// The configuration file's records, their loading and their checks.
#ifndef FILECOURIER_APP_CONFIG_H_
#define FILECOURIER_APP_CONFIG_H_

#include <re2/re2.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "mime/mail.h"
#include "pass/files.h"
#include "smtp/config.h"

namespace filecourier {

// The whole configuration file.
struct appConfig {
  smtp::Config SMTP;
  mime::Mail Mail;
  struct Files Files;
  bool SendWithoutFiles = false;
  // Where the SMTP password comes from when it is not in the file: the first
  // line of a file, or of a command's output (keys of the "smtp" section).
  // Empty: not used.
  std::string password_file;
  std::vector<std::string> password_command;
  // kAlwaysZero or kOnFailure.
  std::string exit_status = "always_zero";
};

// The values of "exit_status": every pass ends with status 0, or one that did
// not complete ends with kFailedPassStatus.
inline constexpr std::string_view kAlwaysZero = "always_zero";
inline constexpr std::string_view kOnFailure = "on_failure";
inline constexpr int kFailedPassStatus = 3;

// Returns the status for a pass or a start-up that did not complete:
// kFailedPassStatus when `config` asks for it, else 0.
int FailureExitStatus(const appConfig& config);

// Reads the file `path` and decodes it into `config` (left as it was on a
// failure to decode, but for exit_status, as DecodeConfig says), then checks
// the disposal (a destination to move to, a rename template of one name),
// the mail headers, the credential keys and exit_status. Returns the failure
// text as start-up logs it. Once the file decoded, `unknown` (when given)
// holds the paths of its keys that match no setting, also when a check then
// fails.
Status LoadConfig(const std::string& path, appConfig& config,
                  std::vector<std::string>* unknown = nullptr);

// Returns the file-name filter compiled from `files.SourceRegex`, or the
// compiler's error text.
Result<std::unique_ptr<const RE2>> getFilesSourceRegex(const Files& files);

// Returns a failure when `files.journal` cannot serve as the journal: its
// folder cannot be inspected, it is the source folder itself (compared as
// files, so that no spelling or link hides it), the path is a symbolic
// link, or it is the same file as the configuration file `config_path` or
// the log file `log_path` (either may be empty). No journal is always fine.
Status CheckJournal(const Files& files, const std::string& config_path = {},
                    const std::string& log_path = {});

// The largest configuration file read. Settings and a body text fit many
// times over; anything larger is not a configuration.
inline constexpr size_t kMaxConfigSize = 1024 * 1024;

// Returns a failure naming the keys when the password sources conflict
// (password_file or password_command beside a non-empty password, or both
// together), when the command names no program, when the user name or the
// password holds a control character (never showing the value), when
// "smtp.auth" lists a name that is not a mechanism, or "NONE" beside another
// name, or when "NONE" comes with a user name or a password source; none
// otherwise.
Status CheckCredentialKeys(const appConfig& config);

// The sender, the recipients and the subject go into header lines and SMTP
// commands, where a line break would end a header or inject a command.
// Returns a failure naming the first of their keys whose value holds a
// control character other than tab, or "mail.from" when its value is longer
// than the 992 bytes a From line leaves for it (never the value); or none.
Status CheckMailHeaders(const mime::Mail& mail);

}  // namespace filecourier

#endif  // FILECOURIER_APP_CONFIG_H_
