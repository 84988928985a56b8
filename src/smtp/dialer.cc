/*
 * Turns "host:port" into a connected socket and wraps it as a plain or a TLS connection. The text
 * is split into host and port, the resolver lists the addresses, and each is tried in turn until
 * one connects. Sockets are made non-blocking from the start, so that the wait for a connect can
 * be bounded by a timeout. NetDialer holds no state and forwards to the free functions.
 */
#include "smtp/dialer.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <memory>

#include "smtp/socket_wait.h"
#include "text/format.h"

namespace filecourier::smtp {
namespace {

// "127.0.0.1:25" or "[::1]:25" for one resolved address.
std::string AddressText(const addrinfo& ai) {
  char host[NI_MAXHOST], port[NI_MAXSERV];
  // The numeric flags keep this from doing a reverse name lookup, which could block outside the
  // connect timeout.
  if (getnameinfo(ai.ai_addr, ai.ai_addrlen, host, sizeof host, port, sizeof port,
                  NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return "?";
  }
  return ai.ai_family == AF_INET6 ? text::Sprintf("[%s]:%s", host, port)
                                  : text::Sprintf("%s:%s", host, port);
}

// One connection attempt to one resolved address.
Result<UniqueFd> ConnectTo(const addrinfo& ai, Duration timeout) {
  const std::string what = "dial tcp " + AddressText(ai);
  UniqueFd fd(
      ::socket(ai.ai_family, ai.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai.ai_protocol));
  if (!fd.valid()) return text::Errorf("%s: socket: %s", what, SysText(errno));
  if (::connect(fd.get(), ai.ai_addr, ai.ai_addrlen) == 0) return fd;
  // After EINTR the connect goes on in the background, just as after EINPROGRESS, so both lead to
  // the wait below; a second connect call would fail with EALREADY.
  if (errno != EINPROGRESS && errno != EINTR) return text::Errorf("%s: %s", what, SysText(errno));
  // The limit starts afresh for each address: three silent ones at 30 s each can take 90 s, and
  // the name lookup is not counted.
  if (auto s = WaitReady(fd.get(), POLLOUT, Deadline(timeout), what); !s) return FailureOf(s);
  int err = 0;
  socklen_t len = sizeof err;
  // Writable means only that the attempt has ended; SO_ERROR tells whether it succeeded.
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  if (err != 0) return text::Errorf("%s: %s", what, SysText(err));
  return fd;
}

// Connects to "host:port", every resolved address in turn.
Result<UniqueFd> DialSocket(const std::string& hostport, Duration timeout) {
  if (hostport.empty()) return Fail("dial tcp: missing address");
  auto hp = SplitHostPort(hostport);
  if (!hp) return text::Errorf("dial tcp: %v", hp.error());
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type the resolver could list one address several times, once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (const int rc = getaddrinfo(hp->host.c_str(), hp->port.c_str(), &hints, &list); rc != 0) {
    const std::string why = rc == EAI_SYSTEM ? SysText(errno) : LowerFirst(gai_strerror(rc));
    return text::Errorf("dial tcp: lookup %s: %s", hp->host, why);
  }
  // Frees the list on every way out, the return from inside the loop included.
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(list, freeaddrinfo);
  // Every address in the resolver's order; all failures, joined, if none answers.
  std::string failures;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    auto fd = ConnectTo(*ai, timeout);
    if (fd) return std::move(*fd);
    failures += (failures.empty() ? "" : "; ") + fd.error().text();
  }
  return Fail(failures);
}

}  // namespace

Result<HostPort> SplitHostPort(std::string_view hostport) {
  const auto fail = [&](std::string_view why) {
    return text::Errorf("address %s: %s", hostport, why);
  };
  // The last colon splits off the port. In "[::1]:25" it is at 5 and the bracket closes at 4, so
  // the host is the 3 characters from 1, "::1". An empty host or port passes: ":25" gives "" and
  // "25".
  const size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  HostPort result{.host = std::string(hostport.substr(0, colon)),
                  .port = std::string(hostport.substr(colon + 1))};
  if (hostport.starts_with('[')) {
    const size_t close = hostport.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in address");
    if (close + 1 != colon)
      return fail(close + 1 == hostport.size() ? "missing port in address"
                                               : "unexpected ']' in address");
    result.host = std::string(hostport.substr(1, close - 1));
  } else if (result.host.find_first_of("[]") != std::string::npos) {
    return fail("unexpected bracket in address");
  } else if (result.host.find(':') != std::string::npos) {
    return fail("too many colons in address");
  }
  return result;
}

Result<std::unique_ptr<Conn>> Dial(const std::string& hostport, Duration timeout) {
  auto fd = DialSocket(hostport, timeout);
  if (!fd) return FailureOf(fd);
  return NewConn(std::move(*fd));
}

Result<std::unique_ptr<Conn>> DialTLS(const std::string& hostport, const TLSClientConfig& config,
                                      Duration connect_timeout, Duration handshake_timeout) {
  auto fd = DialSocket(hostport, connect_timeout);
  if (!fd) return FailureOf(fd);
  // A failed handshake is final: the remaining addresses are not tried.
  return NewTLSConn(std::move(*fd), config, handshake_timeout);
}

namespace {

class NetDialer final : public Dialer {
 public:
  Result<std::unique_ptr<Conn>> Dial(const std::string& hostport, Duration timeout) override {
    // The qualifier matters: a bare Dial would find this member and call itself without end.
    return smtp::Dial(hostport, timeout);
  }
  Result<std::unique_ptr<Conn>> DialTLS(const std::string& hostport, const TLSClientConfig& config,
                                        Duration connect_timeout,
                                        Duration handshake_timeout) override {
    return smtp::DialTLS(hostport, config, connect_timeout, handshake_timeout);
  }
};

}  // namespace

std::unique_ptr<Dialer> NewNetDialer() { return std::make_unique<NetDialer>(); }

}  // namespace filecourier::smtp
