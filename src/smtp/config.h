// The mail transport's settings, decoded from the configuration file's
// "smtp" and "mail" sections.
#ifndef FILECOURIER_SMTP_CONFIG_H_
#define FILECOURIER_SMTP_CONFIG_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace filecourier::smtp {

// Server settings.
struct Config {
  std::string Host;
  uint16_t Port = 0;
  bool SSL = false;
  bool TLS = false;
  bool InsecureSkipVerify = false;
  std::string Username;
  std::string Password;
  // The mechanisms that may be used, by name ("PLAIN", "LOGIN", "XOAUTH2",
  // "OAUTHBEARER"), in no order: the server's order decides. Empty: PLAIN
  // and LOGIN. "NONE" alone: no authentication at all.
  std::vector<std::string> auth;
};

// Returns "Host:Port" ("[Host]:Port" for a bare IPv6 literal); empty when
// Host is empty or Port is 0.
std::string getHostport(const Config& config);

// Message settings.
struct Mail {
  std::string From;
  std::vector<std::string> To;
  std::vector<std::string> Copy;
  std::vector<std::string> BlindCopy;
  std::string Subject;
  std::string Body;
  bool BodyIsHTML = false;
};

// What one message is sent with besides its settings.
struct SendOptions {
  // The Message-ID header's value, "<...>", for a message sent again under
  // the identity it had; empty: a fresh one (NewMessageID).
  std::string message_id;
  // Called while the message goes out with how many of its octets (as
  // writeMessage writes them) are written so far: once per large write to
  // the connection, so that it costs nothing next to the write. None: not
  // called.
  std::function<void(uint64_t)> progress = nullptr;
};

}  // namespace filecourier::smtp

#endif  // FILECOURIER_SMTP_CONFIG_H_
