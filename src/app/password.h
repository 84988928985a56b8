// The SMTP password from where the configuration keeps it: in the file
// itself, in a file of its own, or behind a command.
#ifndef FILECOURIER_APP_PASSWORD_H_
#define FILECOURIER_APP_PASSWORD_H_

#include <chrono>

#include "app/config.h"
#include "base/error.h"

namespace filecourier {

// How long the password command may run.
inline constexpr std::chrono::milliseconds kPasswordCommandLimit = std::chrono::seconds(30);

// The longest password taken from a file or a command: room for any access
// token.
inline constexpr size_t kMaxPasswordLength = 16 * 1024;

// Sets config.SMTP.Password to the first line (without its line end) of
// `config.password_file` or of the output of `config.password_command`,
// run within `command_limit`; with neither, leaves it as the file gave it.
// Fails, with a text that never holds the password nor the command's
// output, when the file is missing, unreadable, not a regular file, or
// readable by its group or others; when the command cannot start, ends with
// a status other than 0 or by a signal, or runs out of time (the text then
// names it and shows its standard error on one line); or when the first
// line is empty, holds a control character (the line end aside), or is
// longer than kMaxPasswordLength.
Status LoadPassword(appConfig& config, std::chrono::milliseconds command_limit);

}  // namespace filecourier

#endif  // FILECOURIER_APP_PASSWORD_H_
