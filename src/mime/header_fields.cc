#include "mime/header_fields.h"

#include <algorithm>

#include "mime/base64.h"
#include "text/format.h"
#include "text/utf8.h"

namespace filecourier::mime {
namespace {

// The longest header line servers must take, its CR LF not counted (RFC 5322
// section 2.1.1), and the width a longer one is folded or cut to.
constexpr size_t kMaxLineLength = 998;
constexpr size_t kFoldWidth = 78;

constexpr char kHex[] = "0123456789ABCDEF";

bool IsASCII(std::string_view s) {
  return std::ranges::all_of(s, [](unsigned char c) { return c < 0x80; });
}

// Returns the length of the character at the start of `s`: its first byte
// and the continuation bytes (10xxxxxx) after it. Any byte string splits
// into such pieces, and in valid UTF-8 each is one character.
size_t CharacterLength(std::string_view s) {
  size_t n = 1;
  while (n < s.size() && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) ++n;
  return n;
}

// An encoded word's text holds at most this many characters: with
// "=?UTF-8?B?" and "?=" a word of 68, so that "Subject: " and a word stay
// within kFoldWidth. In "B" that is 42 bytes of the Subject.
constexpr size_t kEncodedText = 56;

// Whether "Q" writes `c` as it is. RFC 2047 section 5 (3) allows these
// anywhere an encoded word stands; readers take them everywhere.
bool IsQLiteral(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!*+-/").find(static_cast<char>(c)) != std::string_view::npos;
}

// Returns `text` with each byte that `literal` accepts as it is and every
// other as `prefix` and its two hexadecimal digits.
std::string HexEscaped(std::string_view text, char prefix, bool (*literal)(unsigned char)) {
  std::string out;
  for (unsigned char c : text) {
    if (literal(c)) {
      out += static_cast<char>(c);
    } else {
      out += {prefix, kHex[c >> 4], kHex[c & 0xf]};
    }
  }
  return out;
}

// Returns `text` in "Q" (RFC 2047 section 4.2): a space as "_", the
// characters of IsQLiteral as they are, every other byte as "=XX".
std::string EncodeQ(std::string_view text) {
  std::string out =
      HexEscaped(text, '=', [](unsigned char c) { return c == ' ' || IsQLiteral(c); });
  std::ranges::replace(out, ' ', '_');
  return out;
}

// Returns the Subject field as encoded words of `encoding` ('B' or 'Q'),
// one per line. Each word holds whole characters, so each decodes on its
// own; the white space between encoded words is not part of the text, so
// decoding gives the Subject back exactly, spaces and all.
std::string EncodedSubject(std::string_view subject, char encoding) {
  const auto encode = [encoding](std::string_view text) {
    return encoding == 'B' ? EncodeBase64(text) : EncodeQ(text);
  };
  std::string out = "Subject:";
  for (bool first = true; !subject.empty(); first = false) {
    // As many whole characters as the word holds, and at least one.
    size_t take = CharacterLength(subject), size = encode(subject.substr(0, take)).size();
    while (take < subject.size()) {
      const size_t next = take + CharacterLength(subject.substr(take));
      const size_t grown = encoding == 'B'
                               ? (next + 2) / 3 * 4
                               : size + encode(subject.substr(take, next - take)).size();
      if (grown > kEncodedText) break;
      take = next;
      size = grown;
    }
    out += text::Sprintf("%s=?UTF-8?%s?%s?=", first ? " " : "\r\n ", std::string_view(&encoding, 1),
                         encode(subject.substr(0, take)));
    subject.remove_prefix(take);
  }
  return out + "\r\n";
}

// RFC 2231 attr-char: sent as is in an extended parameter value.
bool IsAttributeChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$&+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Returns `text` percent-encoded as an RFC 2231 value: attr-chars as they
// are, every other byte as "%XX".
std::string PercentEncode(std::string_view text) { return HexEscaped(text, '%', IsAttributeChar); }

// Whether a reader of the quoted string "name" gets `name` back whatever
// it does with quoted-pairs and encoded words: printable ASCII without the
// two characters that need a quoted-pair, and without "=?", which many
// readers decode as an encoded word even inside quotes.
bool QuotesAsIs(std::string_view name) {
  return std::ranges::all_of(
             name, [](char c) { return c >= 0x20 && c < 0x7F && c != '"' && c != '\\'; }) &&
         !name.contains("=?");
}

constexpr std::string_view kQuotedDisposition = "Content-Disposition: attachment; filename=\"";

// Whether the Content-Disposition field of an attachment named `name` holds
// it as a quoted string, on one line.
bool GoesQuoted(std::string_view name) {
  return kQuotedDisposition.size() + name.size() + 1 <= kMaxLineLength && QuotesAsIs(name);
}

}  // namespace

std::string AddressLine(std::string_view field, const std::vector<std::string>& list) {
  std::string line = text::Sprintf("%s: ", field);
  size_t width = line.size();
  std::string folded = line;
  for (size_t i = 0; i < list.size(); ++i) {
    const std::string entry = list[i] + (i + 1 < list.size() ? "," : "");
    if (i > 0) {
      line += ' ';
      const bool fold = width + 1 + entry.size() > kFoldWidth;
      folded += fold ? "\r\n " : " ";
      width = fold ? 1 : width + 1;
    }
    folded += entry;
    width += entry.size();
    line += entry;
  }
  return (line.size() <= kMaxLineLength ? line : folded) + "\r\n";
}

std::string SubjectLine(std::string_view subject) {
  if (!IsASCII(subject)) {
    std::string b = EncodedSubject(subject, 'B'), q = EncodedSubject(subject, 'Q');
    return q.size() <= b.size() ? q : b;
  }
  std::string line = text::Sprintf("Subject: %s", subject);
  if (line.size() <= kMaxLineLength) return line + "\r\n";
  std::string out = "Subject:";
  size_t width = out.size();
  // Each piece is white space and the word after it; a fold goes before a
  // piece, never into a run of white space, so no line is blank.
  std::string_view rest = std::string_view(line).substr(out.size());
  while (!rest.empty()) {
    size_t word = rest.find_first_not_of(" \t");
    size_t end = word == std::string_view::npos ? rest.size() : rest.find_first_of(" \t", word);
    if (end == std::string_view::npos) end = rest.size();
    const std::string_view piece = rest.substr(0, end);
    rest.remove_prefix(end);
    if (width > 8 && width + piece.size() > kFoldWidth && word != std::string_view::npos) {
      out += "\r\n";
      width = 0;
    }
    if (width + piece.size() > kMaxLineLength) return EncodedSubject(subject, 'B');
    out += piece;
    width += piece.size();
  }
  return out + "\r\n";
}

std::string DispositionLine(std::string_view name) {
  if (GoesQuoted(name)) return std::string(kQuotedDisposition).append(name).append("\"\r\n");
  const bool utf8 = text::ReplaceInvalidUTF8(name) == name;
  const std::string charset = utf8 ? "utf-8''" : "iso-8859-1''";
  std::string line = "Content-Disposition: attachment; filename*=" + charset + PercentEncode(name);
  if (line.size() <= kFoldWidth) return line + "\r\n";
  std::string out = "Content-Disposition: attachment";
  // Each segment up to kFoldWidth less room for " filename*NN*=" before it
  // and ";" after it, of whole characters: UTF-8 ones, or single bytes in
  // Latin-1.
  constexpr size_t kSegment = kFoldWidth - 20;
  std::string segment = charset;
  size_t index = 0;
  while (!name.empty()) {
    const size_t length = utf8 ? CharacterLength(name) : 1;
    const std::string character = PercentEncode(name.substr(0, length));
    if (segment.size() + character.size() > kSegment) {
      out += text::Sprintf(";\r\n filename*%d*=%s", index++, segment);
      segment.clear();
    }
    segment += character;
    name.remove_prefix(length);
  }
  return out + text::Sprintf(";\r\n filename*%d*=%s\r\n", index, segment);
}

size_t DispositionLineSize(std::string_view name) {
  // The usual name is counted without making its line.
  return GoesQuoted(name) ? kQuotedDisposition.size() + name.size() + 3
                          : DispositionLine(name).size();
}

}  // namespace filecourier::mime
