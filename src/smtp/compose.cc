/*
 * Turns a mail and its attachments into one MIME message, written piece by piece to a stream.
 * composeMessage writes the headers, then either a multipart body, with the text as first part and
 * one part per file, or the text alone. WriteBody and WriteAttachment put their own content
 * headers and blank line before the encoded content. All of them append to the same stream, so an
 * encoder has to be closed before the next boundary goes out.
 */
#include "smtp/compose.h"

#include <memory>
#include <string_view>
#include <vector>

#include "smtp/base64.h"
#include "smtp/mimetypes.h"
#include "smtp/qp.h"
#include "text/format.h"

namespace filecourier::smtp {
namespace {

constexpr size_t kReadBlock = 32 * 1024;

std::string Join(const std::vector<std::string>& list) {
  std::string out;
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ';';
    out += list[i];
  }
  return out;
}

// The last element of `path`, trailing slashes aside.
std::string_view BaseName(std::string_view path) {
  while (path.ends_with('/')) path.remove_suffix(1);
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Keeps the dot and takes the last one: "a.tar.gz" gives ".gz", "README" gives an empty view.
std::string_view Extension(std::string_view name) {
  size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot);
}

// Writes the content-type line, the transfer-encoding line and the body.
// Write results are not examined: a broken stream shows up later.
void WriteBody(Writer& stream, const Mail& mail, log::Logger* logger) {
  (void)stream.Write(mail.BodyIsHTML ? "Content-Type: text/html; charset=\"utf-8\"\r\n"
                                     : "Content-Type: text/plain; charset=\"utf-8\"\r\n");
  (void)stream.Write("Content-Transfer-Encoding: quoted-printable\r\n\r\n");
  QuotedPrintableWriter encoder(stream);
  (void)encoder.Write(mail.Body);
  // Close ends the encoded text, so it must come before anything else is written to the stream. A
  // failure is only logged, and a null logger drops it.
  if (auto st = encoder.Close(); !st && logger != nullptr) {
    (void)logger->Errorf("smtp.SendMail: Error closing quotedprintable writer: %v", st.error());
  }
}

// Copies the file's content through a base64 encoder into the stream.
Status CopyBase64(Writer& stream, File& file) {
  auto block = std::make_unique<char[]>(kReadBlock);
  // One encoder spans all blocks: 32768 is 3 * 10922 + 2, so encoding each full block separately
  // would put padding in the middle of the data.
  Base64LineWriter encoder(stream);
  for (;;) {
    auto n = file.Read(block.get(), kReadBlock);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    if (auto st = encoder.Write(std::string_view(block.get(), *n)); !st) return st;
  }
  return encoder.Close();
}

Status WriteAttachment(Writer& stream, std::string_view boundary, File& file) {
  std::string_view name = BaseName(file.name());
  std::string_view extension = Extension(name);
  std::string_view type = extension.empty() ? std::string_view() : MediaTypeByExtension(extension);
  // Covers both a name without an extension and an extension with no known type.
  if (type.empty()) type = "application/octet-stream";
  (void)stream.Write(text::Sprintf("\r\n--%s\r\n", boundary));
  (void)stream.Write(text::Sprintf("Content-Type: %s; charset=\"utf-8\"\r\n", type));
  (void)stream.Write("Content-Transfer-Encoding: base64\r\n");
  (void)stream.Write(text::Sprintf("Content-Disposition: attachment; filename=%q\r\n\r\n", name));
  if (auto st = CopyBase64(stream, file); !st) {
    return text::Errorf("SMTP error (during transmission of attachment %q): %v", name, st.error());
  }
  return {};
}

}  // namespace

Status composeMessage(Writer& stream, const Mail& mail, std::span<File> files,
                      log::Logger* logger, const MessageSources& sources) {
  (void)stream.Write(text::Sprintf("Date: %s\r\n", sources.date()));
  (void)stream.Write(text::Sprintf("Subject: %s\r\n", mail.Subject));
  (void)stream.Write(text::Sprintf("From: %s\r\n", mail.From));
  (void)stream.Write(text::Sprintf("To: %s\r\n", Join(mail.To)));
  if (!mail.Copy.empty()) (void)stream.Write(text::Sprintf("Cc: %s\r\n", Join(mail.Copy)));
  // No Bcc line: every recipient would read the blind-copy addresses. They
  // get their RCPT TO in the session only (RFC 5322 section 3.6.3).
  (void)stream.Write("MIME-Version: 1.0\r\n");
  if (!files.empty()) {
    // Asked for only when there are files; the headers above are already in the stream if this
    // fails.
    auto boundary = sources.boundary();
    if (!boundary) return std::unexpected(boundary.error());
    (void)stream.Write(text::Sprintf("Content-Type: multipart/mixed; boundary=\"%s\"\r\n", *boundary));
    if (!mail.Body.empty()) {
      (void)stream.Write(text::Sprintf("\r\n--%s\r\n", *boundary));
      WriteBody(stream, mail, logger);
    }
    for (File& file : files) {
      // Stops before the closing boundary, so the stream then holds an incomplete message.
      if (auto st = WriteAttachment(stream, *boundary, file); !st) return st;
    }
    (void)stream.Write(text::Sprintf("\r\n--%s--", *boundary));
  } else if (!mail.Body.empty()) {
    // Here the content lines extend the message's own header. With no body either, the CRLF below
    // is the blank line that ends that header.
    WriteBody(stream, mail, logger);
  }
  (void)stream.Write("\r\n");
  return {};
}

}  // namespace filecourier::smtp
