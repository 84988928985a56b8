#include "mime/compose.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>

#include <memory>
#include <optional>
#include <string_view>

#include "base/whole_lines_writer.h"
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

// What the parts of a message are made in, shared by its files: many small
// files cost no more allocations than one.
struct PartBuffers {
  explicit PartBuffers(Writer& stream) : lines(AsWholeLinesWriter(stream)) {}
  WholeLinesWriter* lines;  // the stream's fast path, if it has one
  std::unique_ptr<char[]> block = std::make_unique_for_overwrite<char[]>(kReadBlock);
  std::string part;  // a part's header lines, and a small file's whole part
};

// A file up to this size goes in one write with its header lines.
constexpr off_t kSmallFile = 64 * 1024;

constexpr std::string_view kPartStart = "\r\n--";
constexpr std::string_view kTypeField = "\r\nContent-Type: ";
constexpr std::string_view kUTF8 = "; charset=\"utf-8\"";
constexpr std::string_view kEncodingField = "\r\nContent-Transfer-Encoding: base64\r\n";
constexpr std::string_view kHeaderEnd = "\r\n";

// The media type an attachment named `name` goes as.
std::string_view PartType(std::string_view name) {
  std::string_view extension = Extension(name);
  std::string_view type = extension.empty() ? std::string_view() : MediaTypeByExtension(extension);
  return type.empty() ? "application/octet-stream" : type;
}

// Appends the header lines of the part of an attachment named `name` to `out`.
void AppendPartHeader(std::string& out, std::string_view boundary, std::string_view name) {
  const std::string_view type = PartType(name);
  out.append(kPartStart).append(boundary).append(kTypeField).append(type);
  if (!HasCharset(type)) out.append(kUTF8);
  out.append(kEncodingField).append(DispositionLine(name)).append(kHeaderEnd);
}

// Returns the size of what AppendPartHeader appends, without making it.
uint64_t PartHeaderSize(std::string_view boundary, std::string_view name) {
  const std::string_view type = PartType(name);
  return kPartStart.size() + boundary.size() + kTypeField.size() + type.size() +
         (HasCharset(type) ? 0 : kUTF8.size()) + kEncodingField.size() + DispositionLineSize(name) +
         kHeaderEnd.size();
}

// Writes the part's header lines, made in buffers.part, and the file's
// content through a base64 encoder into the stream; a small file's part goes
// in one write. Whether the file changed while it was read is for the caller
// to check, once, when all of the message is written.
Status CopyBase64(Writer& stream, PartBuffers& buffers, File& file) {
  std::string& head = buffers.part;
  char* const block = buffers.block.get();
  const off_t size = file.identity().size;
  // Read from start to end: the kernel may read further ahead.
  if (size > static_cast<off_t>(kReadBlock)) {
    (void)::posix_fadvise(file.fd(), 0, 0, POSIX_FADV_SEQUENTIAL);
  }
  auto n = file.Read(block, kReadBlock);
  // A short read of a regular file ends at its end: when that is the size it
  // had when opened, the read that would return 0 is saved.
  const auto whole = [&](off_t total) {
    return S_ISREG(file.mode()) && *n < kReadBlock && total == size;
  };
  if (n && whole(static_cast<off_t>(*n)) && size <= kSmallFile) {
    AppendBase64Lines(head, std::string_view(block, *n));
    return WriteWholeLines(stream, buffers.lines, head);
  }
  WriteUnchecked(stream, head);
  if (!n) return FailureOf(n);
  Base64LineWriter encoder(stream);
  for (off_t total = 0; *n != 0;) {
    if (auto st = encoder.Write(std::string_view(block, *n)); !st) return st;
    total += static_cast<off_t>(*n);
    if (whole(total)) break;
    n = file.Read(block, kReadBlock);
    if (!n) return FailureOf(n);
  }
  return encoder.Close();
}

// Writes the part of the attachment `file`. Returns the failure to read it
// or to write into `stream`.
Status WriteAttachment(Writer& stream, std::string_view boundary, File& file,
                       PartBuffers& buffers) {
  const std::string path = file.name();  // made on request: the name views into it
  buffers.part.clear();
  AppendPartHeader(buffers.part, boundary, AttachmentName(path));
  return CopyBase64(stream, buffers, file);
}

// Counts what is written to it.
class CountingWriter final : public Writer {
 public:
  Status Write(std::string_view data) override {
    count_ += data.size();
    return {};
  }
  uint64_t count() const { return count_; }

 private:
  uint64_t count_ = 0;
};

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

// Returns the failure `error`, in the part of attachment `attachment`
// (none: before the attachments).
std::unexpected<ComposeFailure> Failed(Error error, std::optional<size_t> attachment = {}) {
  return std::unexpected(ComposeFailure{std::move(error), attachment});
}

ComposeStatus Compose(Writer& stream, const Mail& mail, std::span<File> files,
                      const ErrorLine& log_error, const MessageSources& sources,
                      const SendOptions& options) {
  // The identifiers are made before the first byte, so that a failure
  // leaves nothing half written.
  auto id = options.message_id.empty() ? sources.message_id(mail.From) : options.message_id;
  if (!id) return Failed(id.error());
  std::string boundary;
  if (!files.empty()) {
    auto made = sources.boundary();
    if (!made) return Failed(made.error());
    boundary = std::move(*made);
  }
  WriteHead(stream, mail, sources.date(), *id, boundary, log_error);
  std::optional<PartBuffers> buffers;
  if (!files.empty()) buffers.emplace(stream);
  for (size_t i = 0; i < files.size(); ++i) {
    if (auto st = WriteAttachment(stream, boundary, files[i], *buffers); !st) {
      return Failed(st.error(), i);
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

ComposeStatus ComposeMessage(Writer& stream, const Mail& mail, std::span<File> files,
                             const ErrorLine& log_error, const MessageSources& sources,
                             const SendOptions& options) {
  return Compose(stream, mail, files, log_error, sources, options);
}

ComposeStatus writeMessage(Writer& stream, const Mail& mail, std::span<File> files,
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
  return PartHeaderSize(boundary_, AttachmentName(path)) + Base64LinesSize(size);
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
