// The mail transport's settings, decoded from the configuration file's
// "smtp" section.
#ifndef FILECOURIER_SMTP_CONFIG_H_
#define FILECOURIER_SMTP_CONFIG_H_

#include <cstdint>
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

}  // namespace filecourier::smtp

#endif  // FILECOURIER_SMTP_CONFIG_H_
