// The message text: writeMessage writes it with the real clock and random
// source; ComposeMessage takes them as parameters.
#ifndef FILECOURIER_MIME_COMPOSE_H_
#define FILECOURIER_MIME_COMPOSE_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/file.h"
#include "base/writer.h"
#include "mime/mail.h"

namespace filecourier::mime {

// Receives the text of a failure that does not end the message by itself
// (what failed under it ends it too, and is returned), for the log.
using ErrorLine = std::function<void(std::string_view)>;

// Returns a fresh Message-ID value (RFC 5322 section 3.6.4): "<", 32
// lowercase hexadecimal digits from the secure random source, "@", the domain
// of `from` (what follows its last "@"; "localhost" when there is none), ">".
// Fails when the random source fails.
Result<std::string> NewMessageID(std::string_view from);

// Returns the name an attachment is sent under: the last element of `path`,
// trailing slashes aside.
std::string_view AttachmentName(std::string_view path);

// Writes the whole message text for `mail` with `files` attached into
// `stream` (the SMTP data stream), with options.message_id, or a new one when
// it is empty. Returns no failure, or the failure that stopped it: "SMTP error
// (during transmission of attachment %q): %v" (a read failed), or a failure
// of the secure random source. After a failure the text written so far is
// incomplete and must never be delivered. Whether a file changed while it was
// read is left to the caller: UnchangedWhileSent, once the whole message is
// written, tells for each file. `log_error` may be empty.
Status writeMessage(Writer& stream, const Mail& mail, std::span<File> files,
                    const ErrorLine& log_error, const SendOptions& options = {});

// Where writeMessage takes the date, the boundary and the Message-ID from.
struct MessageSources {
  std::function<std::string()> date;              // the Date line's text
  std::function<Result<std::string>()> boundary;  // a fresh multipart boundary
  // A fresh Message-ID value for a message from the given sender.
  std::function<Result<std::string>(std::string_view)> message_id;
};

// Writes the message as writeMessage does, with the date, boundary and
// Message-ID from `sources`.
Status ComposeMessage(Writer& stream, const Mail& mail, std::span<File> files,
                      const ErrorLine& log_error, const MessageSources& sources,
                      const SendOptions& options = {});

// Returns the size in bytes of the message text that writeMessage writes
// for `mail` with `files` as they were when opened, counted as RFC 1870
// counts it (CR LF pairs included, before dot-stuffing); the content of the
// files is not read. Returns none when the size cannot be known in advance:
// a file is not a regular file, or the secure random source fails.
std::optional<uint64_t> MessageSize(const Mail& mail, std::span<File> files,
                                    const SendOptions& options = {});

// A message's size taken apart, so that its size with any set of files is
// a sum, without composing it for each set: the size of the message
// writeMessage writes for a set of files is frame(the set is not empty)
// plus part(name, size) of each file in it.
class MessageMeasure {
 public:
  // Measures the messages for `mail` with `options`; without
  // options.message_id, with one as NewMessageID(mail.From) makes it. Fails
  // when the secure random source fails.
  static Result<MessageMeasure> For(const Mail& mail, const SendOptions& options = {});
  // Returns the size of everything but the attachments' parts, for a
  // message with attachments or without.
  uint64_t frame(bool with_files) const { return frame_[with_files]; }
  // Returns the size of the part for a file from `path` of `size` bytes.
  uint64_t part(std::string_view path, uint64_t size) const;

 private:
  MessageMeasure() = default;
  uint64_t frame_[2] = {0, 0};
  std::string boundary_;  // as long as every boundary
};

// Returns no failure when `file` is as it was when opened, so that what was
// sent of it is the file; otherwise "file NAME changed while it was sent",
// or the system's reason.
Status UnchangedWhileSent(const File& file);

}  // namespace filecourier::mime

#endif  // FILECOURIER_MIME_COMPOSE_H_
