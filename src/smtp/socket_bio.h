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
// sent, so that a failed handshake can tell a plain-text answer. Records to
// send collect in `out` up to kOutSize and leave when it is full or on
// BIO_flush, so a large write costs one system call per kOutSize rather
// than one per record; whoever writes must flush.
struct BioSocket {
  static constexpr size_t kHeadSize = 5;  // a TLS record header
  static constexpr size_t kOutSize = 256 * 1024;
  int fd = -1;
  std::string head;
  std::string out;
  size_t outSent = 0;  // bytes of out already sent
};

// The BIO method over a BioSocket.
BIO_METHOD* SocketBioMethod();

// Whether `head`, the first bytes received, is plain text rather than a TLS
// record.
bool IsPlainText(std::string_view head);

}  // namespace filecourier::smtp

#endif  // FILECOURIER_SMTP_SOCKET_BIO_H_
