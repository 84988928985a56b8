// Time limits of one SMTP transaction: RFC 5321 section 4.5.3.2 for the
// replies and data writes, plus limits on connecting and on TLS handshakes,
// so that a silent or stuck server cannot hold a scheduled run for ever.
#ifndef FILECOURIER_SMTP_LIMITS_H_
#define FILECOURIER_SMTP_LIMITS_H_

#include <chrono>

#include "smtp/conn.h"

namespace filecourier::smtp {

// Each limit bounds one wait: a connect attempt, a handshake, a command's
// write or its reply, one write of the message data. Tests shorten them.
struct Limits {
  Duration connect = std::chrono::seconds(30);    // each TCP connect attempt
  Duration handshake = std::chrono::seconds(30);  // each TLS handshake
  Duration greeting = std::chrono::minutes(5);    // the 220 greeting
  Duration mail = std::chrono::minutes(5);        // MAIL FROM
  Duration rcpt = std::chrono::minutes(5);        // each RCPT TO
  Duration data = std::chrono::minutes(2);        // the DATA command
  Duration data_block = std::chrono::minutes(3);  // each write of the data
  Duration data_end = std::chrono::minutes(10);   // the reply to the end of data
  Duration command = std::chrono::minutes(5);     // every other command
};

}  // namespace filecourier::smtp

#endif  // FILECOURIER_SMTP_LIMITS_H_
