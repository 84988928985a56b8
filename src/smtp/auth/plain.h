// The PLAIN mechanism (RFC 4616).
#ifndef FILECOURIER_SMTP_AUTH_PLAIN_H_
#define FILECOURIER_SMTP_AUTH_PLAIN_H_

#include <memory>
#include <string>

#include "smtp/auth/auth.h"

namespace filecourier::smtp {

// Returns a PLAIN mechanism whose initial response is identity NUL username
// NUL password, sent only when CheckConnection passes for `host`.
std::unique_ptr<Auth> PlainAuth(std::string identity, std::string username, std::string password,
                                std::string host);

}  // namespace filecourier::smtp

#endif  // FILECOURIER_SMTP_AUTH_PLAIN_H_
