// The SMTP password from where the configuration keeps it: in the file
// itself, in a file of its own, or behind a command.
#ifndef FILECOURIER_APP_PASSWORD_H_
#define FILECOURIER_APP_PASSWORD_H_

#include <chrono>
#include <string>

#include "app/config.h"
#include "base/error.h"

namespace filecourier {

// How long the password command may run.
inline constexpr std::chrono::milliseconds kPasswordCommandLimit = std::chrono::seconds(30);

// The longest password taken from a file or a command: room for any access
// token.
inline constexpr size_t kMaxPasswordLength = 16 * 1024;

// Sets config.SMTP.Password to the first line (without its line end) of
// `config.PasswordFile` or of the output of `config.PasswordCommand`,
// run within `command_limit`; with neither, leaves it as the file gave it.
// Fails, with a text that never holds the password nor the command's
// output, when the file is missing, unreadable, not a regular file, or
// readable by others, or by its group unless it is an entry (not a link) of
// the folder `credentials` (the service's $CREDENTIALS_DIRECTORY; empty:
// none); when the command cannot start, ends with a status other than 0 or
// by a signal, or runs out of time (the text then names it and shows its
// standard error on one line); or when the first line is empty, holds a
// control character (the line end aside), or is longer than
// kMaxPasswordLength.
Status LoadPassword(appConfig& config, std::chrono::milliseconds command_limit,
                    const std::string& credentials = {});

}  // namespace filecourier

#endif  // FILECOURIER_APP_PASSWORD_H_
