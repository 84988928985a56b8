#include "smtp/socket_bio.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace filecourier::smtp {
namespace {

BioSocket& BioState(BIO* bio) { return *static_cast<BioSocket*>(BIO_get_data(bio)); }

// Sends what `out` holds: 1 once all is sent, -1 when the socket would
// block (with the retry flag) or failed (errno tells why).
int FlushOut(BIO* bio) {
  BIO_clear_retry_flags(bio);
  BioSocket& state = BioState(bio);
  while (state.outSent < state.out.size()) {
    const ssize_t n = ::send(state.fd, state.out.data() + state.outSent,
                             state.out.size() - state.outSent, MSG_NOSIGNAL);
    if (n >= 0) {
      state.outSent += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_write(bio);
    return -1;
  }
  state.out.clear();
  state.outSent = 0;
  return 1;
}

int BioWrite(BIO* bio, const char* data, int size) {
  BioSocket& state = BioState(bio);
  if (state.out.size() + static_cast<size_t>(size) > BioSocket::kOutSize && FlushOut(bio) <= 0)
    return -1;
  BIO_clear_retry_flags(bio);
  state.out.append(data, static_cast<size_t>(size));
  return size;
}

int BioRead(BIO* bio, char* buf, int size) {
  BIO_clear_retry_flags(bio);
  BioSocket& state = BioState(bio);
  const ssize_t n = ::recv(state.fd, buf, static_cast<size_t>(size), 0);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(bio);
  if (n > 0 && state.head.size() < BioSocket::kHeadSize) {
    state.head.append(buf,
                      std::min(static_cast<size_t>(n), BioSocket::kHeadSize - state.head.size()));
  }
  return static_cast<int>(n);
}

long BioCtrl(BIO* bio, int cmd, long, void*) {
  if (cmd == BIO_CTRL_FLUSH) return FlushOut(bio);
  if (cmd == BIO_CTRL_WPENDING)
    return static_cast<long>(BioState(bio).out.size() - BioState(bio).outSent);
  return 0;
}

}  // namespace

BIO_METHOD* SocketBioMethod() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "filecourier socket");
    BIO_meth_set_write(m, BioWrite);
    BIO_meth_set_read(m, BioRead);
    BIO_meth_set_ctrl(m, BioCtrl);
    return m;
  }();
  return method;
}

// Every TLS record starts with a content type from 0x14 to 0x18; a printable
// first byte is an SMTP greeting or some other plain text.
bool IsPlainText(std::string_view head) {
  return !head.empty() && head[0] >= 0x20 && head[0] < 0x7f;
}

}  // namespace filecourier::smtp
