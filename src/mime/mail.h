// A message's settings, decoded from the configuration file's "mail"
// section, and what one message is sent with besides them.
#ifndef FILECOURIER_MIME_MAIL_H_
#define FILECOURIER_MIME_MAIL_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace filecourier::mime {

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

}  // namespace filecourier::mime

#endif  // FILECOURIER_MIME_MAIL_H_
