// One SMTP session over one connection: greeting, hello exchange, STARTTLS,
// AUTH, MAIL, RCPT, DATA and QUIT (RFC 5321).
#ifndef FILECOURIER_SMTP_SESSION_H_
#define FILECOURIER_SMTP_SESSION_H_

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "smtp/auth/auth.h"
#include "smtp/conn.h"
#include "smtp/limits.h"
#include "smtp/reply.h"

namespace filecourier::smtp {

class DataWriter;

// The longest reply text accepted, all its lines together.
inline constexpr size_t kMaxReplyLength = 64 * 1024;

// A session owns its connection. A time-out or a failed read or write closes
// the connection for good: every later operation fails at once with that
// failure, sending nothing and waiting for nothing. So does a failed hello
// exchange for the operations that need it.
class Session {
 public:
  // Reads the greeting (220) on `conn`; `server_name` is the name mechanisms
  // check. On failure the connection is closed. Silence on a plain
  // connection fails as "no greeting from the server: is this an implicit
  // TLS port? set ssl (TIME-OUT)".
  static Result<std::unique_ptr<Session>> Open(std::unique_ptr<Conn> conn, std::string server_name,
                                               const Limits& limits);
  ~Session();

  // Runs the hello exchange, at most once: EHLO (250), or HELO (250) when
  // EHLO is refused, which leaves the extension table empty. Returns its
  // outcome, the same at each call. Every operation below that needs it runs
  // it first.
  Status Hello();
  // Sends STARTTLS (220), runs the TLS handshake with `config`, and repeats
  // EHLO (250, no HELO fallback); its reply replaces the extension table and
  // the AUTH list, so nothing learned before the encryption is kept.
  Status StartTLS(const TLSClientConfig& config);
  // Runs the AUTH exchange with `mech`. When the mechanism refuses or the
  // server rejects the exchange, QUIT has been sent and the connection closed.
  Status Authenticate(Auth& mech);
  // Sends MAIL FROM (250), with " BODY=8BITMIME" when the server offers it
  // and, when it offers SIZE and `size` is known, " SIZE=<size>" (RFC 1870).
  // Fails without sending anything when `size` exceeds the limit the server
  // lists with SIZE (0: none): "message of N bytes is larger than the
  // server's limit of M bytes".
  Status Mail(std::string_view from, std::optional<uint64_t> size = std::nullopt);
  // Sends RCPT TO (250 to 259).
  Status Rcpt(std::string_view to);
  // Sends DATA (354) and returns the stream for the message text.
  Result<std::unique_ptr<DataWriter>> Data();
  // Sends QUIT (221), then closes the connection whatever the reply.
  Status Quit();
  // Closes the connection without another byte; later operations fail at
  // once with `reason`. Returns false when it was closed already.
  bool Abandon(Error reason);

  // Returns whether the connection is closed: every operation fails at once.
  bool closed() const { return closed_.has_value(); }

  // Returns the largest message the server takes, as it lists it with SIZE
  // (RFC 1870); 0 when it lists none, or a limit that is not a number.
  uint64_t SizeLimit() const;

  // Returns the extension table: keyword, in upper case, to parameter text.
  const std::map<std::string, std::string>& extensions() const { return ext_; }

 private:
  friend class DataWriter;

  Session(std::unique_ptr<Conn> conn, std::string server_name, const Limits& limits)
      : conn_(std::move(conn)), server_name_(std::move(server_name)), limits_(limits) {}

  Status Ehlo();
  // Writes `bytes` within `timeout`; a failure closes the connection.
  Status Write(std::string_view bytes, Duration timeout);
  // Reads one whole reply, all its lines within `timeout`; a reply longer
  // than kMaxReplyLength closes the connection.
  Result<Reply> ReadReply(Duration timeout);
  // Sends `line` and reads the reply, whose code must be in [low, high];
  // low 0 accepts any code.
  Result<Reply> Cmd(int low, int high, Duration timeout, std::string_view line);
  // Closes the connection; later operations fail with `reason`.
  void close(Error reason);
  // Fails, closing the connection, when reply bytes arrived that no command
  // asked for: "server replied before the end of the data: REPLY".
  Status RefuseEarlyReply();

  std::unique_ptr<Conn> conn_;
  std::string server_name_;
  Limits limits_;
  std::optional<Error> closed_;  // why the connection is gone, once it is
  bool heard_ = false;           // a reply line has arrived
  bool did_hello_ = false;
  std::optional<Error> hello_error_;
  std::map<std::string, std::string> ext_;
  std::vector<std::string> auth_;
};

}  // namespace filecourier::smtp

#endif  // FILECOURIER_SMTP_SESSION_H_
