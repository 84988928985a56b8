// The OpenSSL BIO under a TLS connection: our non-blocking socket, sending
// with MSG_NOSIGNAL so that a peer that has gone away is a failure, never a
// SIGPIPE.
#ifndef FILECOURIER_SMTP_SOCKET_BIO_H_
#define FILECOURIER_SMTP_SOCKET_BIO_H_

#include <openssl/bio.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace filecourier::smtp {

// A BIO's state, set with BIO_set_data. It keeps the first bytes the peer
// sent, so that a failed handshake can tell a plain-text answer.
struct bioSocket {
  static constexpr size_t kHeadSize = 5;  // a TLS record header
  int fd = -1;
  std::string head;
};

// The BIO method over a bioSocket.
BIO_METHOD* socketBioMethod();

// Whether `head`, the first bytes received, is plain text rather than a TLS
// record.
bool isPlainText(std::string_view head);

}  // namespace filecourier::smtp

#endif  // FILECOURIER_SMTP_SOCKET_BIO_H_
