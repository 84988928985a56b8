#include "mime/compose.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>

#include <memory>
#include <string_view>

#include "mime/base64.h"
#include "mime/boundary.h"
#include "mime/date.h"
#include "mime/header_fields.h"
#include "mime/mimetypes.h"
#include "mime/qp.h"
#include "text/format.h"

namespace filecourier::mime {
namespace {

// Large reads: fewer system calls, and each read's text leaves in one write.
constexpr size_t kReadBlock = 256 * 1024;
// Header and boundary lines and the body go out unchecked, all through here:
// once the data stream fails it fails every later write too, and the
// attachment copy or the end of the data reports it.
void WriteUnchecked(auto& stream, std::string_view text) { (void)stream.Write(text); }

// Whether the media type `type` carries a charset parameter already.
bool HasCharset(std::string_view type) {
  for (size_t semi = type.find(';'); semi != std::string_view::npos;
       semi = type.find(';', semi + 1)) {
    std::string_view param = type.substr(semi + 1);
    while (param.starts_with(' ') || param.starts_with('\t')) param.remove_prefix(1);
    if (param.size() >= 8 && strncasecmp(param.data(), "charset=", 8) == 0) return true;
  }
  return false;
}

std::string_view Extension(std::string_view name) {
  size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot);
}

// Writes the content-type line, the transfer-encoding line and the body;
// like the lines, the body goes out unchecked.
void WriteBody(Writer& stream, const Mail& mail, const ErrorLine& log_error) {
  WriteUnchecked(stream, mail.BodyIsHTML ? "Content-Type: text/html; charset=\"utf-8\"\r\n"
                                         : "Content-Type: text/plain; charset=\"utf-8\"\r\n");
  WriteUnchecked(stream, "Content-Transfer-Encoding: quoted-printable\r\n\r\n");
  QuotedPrintableWriter encoder(stream);
  WriteUnchecked(encoder, mail.Body);
  if (auto st = encoder.Close(); !st && log_error) {
    log_error(text::Sprintf("smtp.SendMail: Error closing quotedprintable writer: %v", st.error()));
  }
}

// Copies the file's content through a base64 encoder into the stream,
// reading into `block` (kReadBlock bytes).
Status CopyBase64(Writer& stream, File& file, char* block) {
  // Read from start to end: the kernel may read further ahead.
  if (file.identity().size > static_cast<off_t>(kReadBlock)) {
    (void)::posix_fadvise(file.fd(), 0, 0, POSIX_FADV_SEQUENTIAL);
  }
  Base64LineWriter encoder(stream);
  off_t total = 0;
  for (;;) {
    auto n = file.Read(block, kReadBlock);
    if (!n) return FailureOf(n);
    if (*n == 0) break;
    if (auto st = encoder.Write(std::string_view(block, *n)); !st) return st;
    total += static_cast<off_t>(*n);
    // A short read of a regular file ends at its end: when that is the size
    // it had when opened, the read that would return 0 is saved (many small
    // files), and UnchangedWhileSent below still catches a file that grew.
    if (S_ISREG(file.mode()) && *n < kReadBlock && total == file.identity().size) break;
  }
  // What was read is the file only if nothing changed it meanwhile.
  if (auto st = UnchangedWhileSent(file); !st) return st;
  return encoder.Close();
}

// Writes the part of the attachment from `path`; `content` writes its
// content.
Status WriteAttachment(Writer& stream, std::string_view boundary, std::string_view path,
                       const std::function<Status(Writer&)>& content) {
  std::string_view name = AttachmentName(path);
  std::string_view extension = Extension(name);
  std::string_view type = extension.empty() ? std::string_view() : MediaTypeByExtension(extension);
  if (type.empty()) type = "application/octet-stream";
  // The part's header lines in one write: per file, they cost more than
  // a small file's content.
  std::string header = "\r\n--";
  header.append(boundary).append("\r\nContent-Type: ").append(type);
  if (!HasCharset(type)) header.append("; charset=\"utf-8\"");
  header.append("\r\nContent-Transfer-Encoding: base64\r\n")
      .append(DispositionLine(name))
      .append("\r\n");
  WriteUnchecked(stream, header);
  if (auto st = content(stream); !st) {
    return text::Errorf("SMTP error (during transmission of attachment %q): %v", name, st.error());
  }
  return {};
}

// Counts what is written to it.
class CountingWriter final : public Writer {
 public:
  Status Write(std::string_view data) override {
    Add(data.size());
    return {};
  }
  void Add(uint64_t n) { count_ += n; }
  uint64_t count() const { return count_; }

 private:
  uint64_t count_ = 0;
};

// The size of `n` bytes as Base64LineWriter writes them: 4 characters per
// 3 bytes (the last group padded), and a CR LF after every 76 characters
// and after the last line.
uint64_t Base64Size(uint64_t n) {
  const uint64_t chars = (n + 2) / 3 * 4;
  return chars + 2 * ((chars + 75) / 76);
}

// Writes the message's lines before its attachments: the header and the
// body. `boundary` is the multipart boundary; empty: a message without
// attachments.
void WriteHead(Writer& stream, const Mail& mail, std::string_view date, std::string_view id,
               std::string_view boundary, const ErrorLine& log_error) {
  WriteUnchecked(stream, text::Sprintf("Date: %s\r\n", date));
  // Large receiving systems refuse mail without one, as a bounce after the
  // submission server said 250.
  WriteUnchecked(stream, text::Sprintf("Message-ID: %s\r\n", id));
  WriteUnchecked(stream, SubjectLine(mail.Subject));
  WriteUnchecked(stream, text::Sprintf("From: %s\r\n", mail.From));
  WriteUnchecked(stream, AddressLine("To", mail.To));
  if (!mail.Copy.empty()) WriteUnchecked(stream, AddressLine("Cc", mail.Copy));
  // No Bcc line: every recipient would read the blind-copy addresses. They
  // get their RCPT TO in the session only (RFC 5322 section 3.6.3).
  WriteUnchecked(stream, "MIME-Version: 1.0\r\n");
  if (!boundary.empty()) {
    WriteUnchecked(stream,
                   text::Sprintf("Content-Type: multipart/mixed; boundary=\"%s\"\r\n", boundary));
    if (!mail.Body.empty()) {
      WriteUnchecked(stream, text::Sprintf("\r\n--%s\r\n", boundary));
      WriteBody(stream, mail, log_error);
    }
  } else if (!mail.Body.empty()) {
    WriteBody(stream, mail, log_error);
  }
}

// Writes the message's lines after its last attachment.
void WriteTail(Writer& stream, std::string_view boundary) {
  if (!boundary.empty()) WriteUnchecked(stream, text::Sprintf("\r\n--%s--", boundary));
  WriteUnchecked(stream, "\r\n");
}

// Puts an attachment's content into the stream.
using ContentWriter = std::function<Status(Writer& stream, File& file)>;

Status Compose(Writer& stream, const Mail& mail, std::span<File> files, const ErrorLine& log_error,
               const MessageSources& sources, const SendOptions& options,
               const ContentWriter& content) {
  // The identifiers are made before the first byte, so that a failure
  // leaves nothing half written.
  auto id = options.message_id.empty() ? sources.message_id(mail.From) : options.message_id;
  if (!id) return FailureOf(id);
  std::string boundary;
  if (!files.empty()) {
    auto made = sources.boundary();
    if (!made) return FailureOf(made);
    boundary = std::move(*made);
  }
  WriteHead(stream, mail, sources.date(), *id, boundary, log_error);
  for (File& file : files) {
    if (auto st = WriteAttachment(stream, boundary, file.name(),
                                  [&](Writer& out) { return content(out, file); });
        !st) {
      return st;
    }
  }
  WriteTail(stream, boundary);
  return {};
}

const MessageSources kSources{LocalDate, randomBoundary, NewMessageID};

}  // namespace

Result<std::string> NewMessageID(std::string_view from) {
  auto id = RandomHex(16);
  if (!id) return id;
  const size_t at = from.rfind('@');
  std::string_view domain = at == std::string_view::npos ? "" : from.substr(at + 1);
  return text::Sprintf("<%s@%s>", *id, domain.empty() ? "localhost" : domain);
}

std::string_view AttachmentName(std::string_view path) {
  while (path.ends_with('/')) path.remove_suffix(1);
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

Status ComposeMessage(Writer& stream, const Mail& mail, std::span<File> files,
                      const ErrorLine& log_error, const MessageSources& sources,
                      const SendOptions& options) {
  // One read buffer for all the files: many small files cost no more
  // allocations than one.
  std::unique_ptr<char[]> block;
  if (!files.empty()) block = std::make_unique_for_overwrite<char[]>(kReadBlock);
  return Compose(stream, mail, files, log_error, sources, options,
                 [&](Writer& out, File& file) { return CopyBase64(out, file, block.get()); });
}

Status writeMessage(Writer& stream, const Mail& mail, std::span<File> files,
                    const ErrorLine& log_error, const SendOptions& options) {
  return ComposeMessage(stream, mail, files, log_error, kSources, options);
}

Result<MessageMeasure> MessageMeasure::For(const Mail& mail, const SendOptions& options) {
  // Every date, boundary and Message-ID the real sources make has the same
  // length as these.
  auto id = options.message_id.empty() ? NewMessageID(mail.From) : options.message_id;
  if (!id) return FailureOf(id);
  auto boundary = randomBoundary();
  if (!boundary) return FailureOf(boundary);
  const std::string date = LocalDate();
  MessageMeasure measure;
  for (bool with_files : {false, true}) {
    CountingWriter counter;
    const std::string_view used = with_files ? std::string_view(*boundary) : std::string_view();
    WriteHead(counter, mail, date, *id, used, nullptr);
    WriteTail(counter, used);
    measure.frame_[with_files] = counter.count();
  }
  measure.boundary_ = std::move(*boundary);
  return measure;
}

uint64_t MessageMeasure::part(std::string_view path, uint64_t size) const {
  CountingWriter counter;
  (void)WriteAttachment(counter, boundary_, path, [&](Writer&) -> Status {
    counter.Add(Base64Size(size));
    return {};
  });
  return counter.count();
}

std::optional<uint64_t> MessageSize(const Mail& mail, std::span<File> files,
                                    const SendOptions& options) {
  // A file's content is not read: its size when opened gives its encoded
  // size. Only a regular file's size is its content's.
  for (const File& file : files) {
    if (!S_ISREG(file.mode())) return std::nullopt;
  }
  auto measure = MessageMeasure::For(mail, options);
  if (!measure) return std::nullopt;
  uint64_t size = measure->frame(!files.empty());
  for (const File& file : files) {
    size += measure->part(file.name(), static_cast<uint64_t>(file.identity().size));
  }
  return size;
}

Status UnchangedWhileSent(const File& file) {
  auto changed = file.Changed();
  if (!changed) return FailureOf(changed);
  if (*changed) return Fail("file " + file.name() + " changed while it was sent");
  return {};
}

}  // namespace filecourier::mime
