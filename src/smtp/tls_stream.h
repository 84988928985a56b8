// Reads and writes of an established TLS session over a non-blocking socket,
// each within a deadline. An SSL call is made first, and the socket polled
// only when it wants to read or write. Failure texts start with "read: " or
// "write: ".
#ifndef FILECOURIER_SMTP_TLS_STREAM_H_
#define FILECOURIER_SMTP_TLS_STREAM_H_

#include <openssl/ssl.h>

#include <cstddef>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "smtp/deadline.h"
#include "smtp/socket_bio.h"
#include "smtp/tls_wait.h"

namespace filecourier::smtp {

// A session whose handshake is done. The socket's descriptor stays its
// caller's.
class TLSStream {
 public:
  // Takes `ssl`, whose BIO reads and writes through `socket`.
  TLSStream(UniqueSSL ssl, std::unique_ptr<BioSocket> socket)
      : socket_(std::move(socket)), ssl_(std::move(ssl)) {}

  // Reads at most `size` bytes of application data into `buf`, at least
  // one, before `deadline`. Fails on time-out, the end of the stream or a
  // read failure.
  Result<size_t> Read(char* buf, size_t size, const Deadline& deadline);
  // Reads as Read does, but without waiting: returns 0 when no application
  // data can be had now.
  Result<size_t> ReadNow(char* buf, size_t size);
  // Returns whether decrypted bytes wait in the session.
  bool Buffered() const { return SSL_pending(ssl_.get()) > 0; }
  // Encrypts all of `data` and sends it before `deadline`, the records
  // collected in the BIO and flushed at the end.
  Status Write(std::string_view data, const Deadline& deadline);
  // Makes one attempt, without waiting, to send close_notify.
  void Shutdown();

 private:
  // One SSL_read_ex. Returns the bytes read, or 0 with `wants` set to the
  // SSL error when the call wants the socket first; `wants` is left alone
  // otherwise.
  Result<size_t> TryRead(char* buf, size_t size, int& wants);
  // Sends the records that the BIO holds back.
  Status Flush(const Deadline& deadline);

  std::unique_ptr<BioSocket> socket_;  // outlives ssl_
  UniqueSSL ssl_;
};

}  // namespace filecourier::smtp

#endif  // FILECOURIER_SMTP_TLS_STREAM_H_
