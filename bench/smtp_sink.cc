// A discarding SMTP server for benchmarks: it takes any AUTH, MAIL and RCPT,
// reads the message text in large pieces and throws it away, and prints one
// line per message with its size and how long its data took. It listens on
// 127.0.0.1 only and serves one connection at a time.
//
// Usage: smtp_sink [--tls CERT KEY] [--implicit] [--dump FILE]
//   --tls CERT KEY  offer STARTTLS with this certificate and key
//   --implicit      with --tls: TLS from the first byte instead
//   --dump FILE     also write each message text, as received, to FILE
// It prints "port N" once it listens, then for each message
// "message BYTES bytes SECONDS s" (from the reply to DATA to the end of data).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

namespace {

constexpr size_t kReadSize = 1 << 20;

struct Options {
  std::string cert, key, dump;
  bool implicit = false;
};

// One client connection: plain, or TLS once StartTLS succeeded.
class Peer {
 public:
  Peer(int fd, SSL_CTX* ctx) : fd_(fd), ctx_(ctx), buf_(new char[kReadSize]) {}
  ~Peer() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    ::close(fd_);
  }

  bool StartTLS() {
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    if (SSL_accept(ssl_) == 1) return true;
    ERR_print_errors_fp(stderr);
    return false;
  }

  bool Send(std::string_view text) {
    while (!text.empty()) {
      const long n = ssl_ != nullptr ? SSL_write(ssl_, text.data(), static_cast<int>(text.size()))
                                     : ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      text.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Returns the next line without its CR LF; false at the end of the stream.
  bool ReadLine(std::string& line) {
    for (;;) {
      const char* begin = buf_.get() + start_;
      if (const void* lf = std::memchr(begin, '\n', end_ - start_)) {
        const size_t n = static_cast<size_t>(static_cast<const char*>(lf) - begin);
        line.assign(begin, n > 0 && begin[n - 1] == '\r' ? n - 1 : n);
        start_ += n + 1;
        return true;
      }
      if (!Fill()) return false;
    }
  }

  // Reads the message text up to and without the end-of-data line; returns
  // its size, or -1 when the stream ended first.
  long long ReadData(FILE* dump) {
    long long size = 0;
    // The last bytes taken, so that a marker split between reads is found;
    // the data starts at a line start.
    char tail[4] = {0, 0, '\r', '\n'};
    for (;;) {
      if (start_ == end_ && !Fill()) return -1;
      const char* begin = buf_.get() + start_;
      const size_t n = end_ - start_;
      const auto byte_at = [&](size_t i, size_t back) {
        return i >= back ? begin[i - back] : tail[4 + i - back];
      };
      // "\r\n.\r\n" ends the data. Bytes from a dot on that may start the
      // marker but cannot be judged yet stay in the buffer.
      size_t take = n;
      bool ended = false;
      for (size_t i = 0; i < n;) {
        const void* hit = std::memchr(begin + i, '.', n - i);
        if (hit == nullptr) break;
        const size_t dot = static_cast<size_t>(static_cast<const char*>(hit) - begin);
        if (byte_at(dot, 2) == '\r' && byte_at(dot, 1) == '\n') {
          if (dot + 3 > n) {
            take = dot;
            break;
          }
          if (begin[dot + 1] == '\r' && begin[dot + 2] == '\n') {
            take = dot;
            ended = true;
            break;
          }
        }
        i = dot + 1;
      }
      if (dump != nullptr) std::fwrite(begin, 1, take, dump);
      size += static_cast<long long>(take);
      if (ended) {
        start_ += take + 3;
        return size;
      }
      char last[4];
      for (size_t k = 0; k < 4; ++k) last[k] = byte_at(take + k, 4);
      std::memcpy(tail, last, 4);
      start_ += take;
      if (start_ < end_ && !Fill()) return -1;
    }
  }

 private:
  // Moves unread bytes to the front of the buffer.
  void Compact() {
    std::memmove(buf_.get(), buf_.get() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }

  bool Fill() {
    if (start_ == end_) start_ = end_ = 0;
    if (end_ == kReadSize) Compact();
    const long n = ssl_ != nullptr
                       ? SSL_read(ssl_, buf_.get() + end_, static_cast<int>(kReadSize - end_))
                       : ::recv(fd_, buf_.get() + end_, kReadSize - end_, 0);
    if (n <= 0) return false;
    end_ += static_cast<size_t>(n);
    return true;
  }

  int fd_;
  SSL_CTX* ctx_;
  SSL* ssl_ = nullptr;
  std::unique_ptr<char[]> buf_;
  size_t start_ = 0, end_ = 0;
};

bool StartsWith(std::string_view line, std::string_view word) {
  if (line.size() < word.size()) return false;
  for (size_t i = 0; i < word.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(line[i])) != word[i]) return false;
  }
  return true;
}

void Serve(Peer& peer, const Options& options, SSL_CTX* ctx) {
  if (options.implicit && !peer.StartTLS()) return;
  bool tls = options.implicit;
  if (!peer.Send("220 sink ready\r\n")) return;
  std::string line;
  while (peer.ReadLine(line)) {
    bool ok = true;
    if (StartsWith(line, "EHLO")) {
      ok = peer.Send(ctx != nullptr && !tls ? "250-sink\r\n250-STARTTLS\r\n250 AUTH PLAIN LOGIN\r\n"
                                            : "250-sink\r\n250 AUTH PLAIN LOGIN\r\n");
    } else if (StartsWith(line, "STARTTLS")) {
      if (!peer.Send("220 go ahead\r\n") || !peer.StartTLS()) return;
      tls = true;
    } else if (StartsWith(line, "AUTH LOGIN")) {
      ok = peer.Send("334 VXNlcm5hbWU6\r\n") && peer.ReadLine(line) &&
           peer.Send("334 UGFzc3dvcmQ6\r\n") && peer.ReadLine(line) && peer.Send("235 ok\r\n");
    } else if (StartsWith(line, "AUTH PLAIN")) {
      ok = line.size() > 11
               ? peer.Send("235 ok\r\n")
               : peer.Send("334 \r\n") && peer.ReadLine(line) && peer.Send("235 ok\r\n");
    } else if (StartsWith(line, "DATA")) {
      if (!peer.Send("354 go on\r\n")) return;
      const auto start = std::chrono::steady_clock::now();
      FILE* dump = options.dump.empty() ? nullptr : std::fopen(options.dump.c_str(), "wb");
      const long long size = peer.ReadData(dump);
      const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
      if (dump != nullptr) std::fclose(dump);
      if (size < 0) return;
      std::printf("message %lld bytes %.6f s\n", size, took.count());
      std::fflush(stdout);
      ok = peer.Send("250 ok\r\n");
    } else if (StartsWith(line, "QUIT")) {
      peer.Send("221 bye\r\n");
      return;
    } else {
      ok = peer.Send("250 ok\r\n");  // HELO, MAIL, RCPT, RSET, NOOP
    }
    if (!ok) return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--tls" && i + 2 < argc) {
      options.cert = argv[++i];
      options.key = argv[++i];
    } else if (arg == "--implicit") {
      options.implicit = true;
    } else if (arg == "--dump" && i + 1 < argc) {
      options.dump = argv[++i];
    } else {
      std::fprintf(stderr, "usage: smtp_sink [--tls CERT KEY] [--implicit] [--dump FILE]\n");
      return 2;
    }
  }
  ::signal(SIGPIPE, SIG_IGN);
  SSL_CTX* ctx = nullptr;
  if (!options.cert.empty()) {
    ctx = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate_chain_file(ctx, options.cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, options.key.c_str(), SSL_FILETYPE_PEM) != 1) {
      ERR_print_errors_fp(stderr);
      return 1;
    }
  } else if (options.implicit) {
    std::fprintf(stderr, "smtp_sink: --implicit needs --tls\n");
    return 2;
  }
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 16) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::perror("smtp_sink");
    return 1;
  }
  std::printf("port %d\n", ntohs(address.sin_port));
  std::fflush(stdout);
  for (;;) {
    const int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) continue;
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    Peer peer(fd, ctx);
    Serve(peer, options, ctx);
  }
}
