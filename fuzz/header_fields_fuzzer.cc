// The Subject and the disposition fields on any text: every line is ASCII
// and ends with CR LF, none is longer than servers take, and an independent
// reading gives the text back: the Subject unfolded and its encoded words
// decoded, the name from its quoted string or its RFC 2231 segments, each
// segment of a UTF-8 name valid UTF-8 on its own. The first byte chooses:
// even, a Subject (as the configuration admits them: valid UTF-8 without
// C0 controls but tab, nor DEL); odd, a file name (any bytes but "/" and
// NUL).
#include <re2/re2.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "mime/base64.h"
#include "mime/header_fields.h"
#include "text/utf8.h"

using fuzz::Check;

namespace {

bool IsValidUTF8(std::string_view s) { return filecourier::text::ReplaceInvalidUTF8(s) == s; }

// The field's lines without their CR LF; each line must be ASCII and end
// with CR LF, and none may hold a lone CR or LF.
std::vector<std::string> Lines(std::string_view field) {
  std::vector<std::string> lines;
  Check(field.ends_with("\r\n"));
  while (!field.empty()) {
    const size_t end = field.find("\r\n");
    const std::string_view line = field.substr(0, end);
    for (unsigned char c : line) Check(c >= 0x20 ? c < 0x7F : c == '\t');
    Check(line.size() <= 998);
    lines.emplace_back(line);
    field.remove_prefix(end + 2);
  }
  return lines;
}

// The value of an uppercase hexadecimal digit; -1 for any other byte.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes "=XX" (prefix '=') or "%XX" (prefix '%'), and "_" as a space
// when `underscore` says so; nothing for an escape cut short or not hex.
std::optional<std::string> Unescape(std::string_view text, char prefix, bool underscore) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == prefix) {
      if (i + 2 >= text.size()) return std::nullopt;
      const int high = HexValue(text[i + 1]), low = HexValue(text[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      out += static_cast<char>(high * 16 + low);
      i += 2;
    } else {
      out += underscore && text[i] == '_' ? ' ' : text[i];
    }
  }
  return out;
}

void CheckSubject(std::string_view subject) {
  const std::string field = filecourier::mime::SubjectLine(subject);
  const std::vector<std::string> lines = Lines(field);
  Check(lines[0].starts_with("Subject:"));
  static const RE2 word(R"( =\?UTF-8\?([BQ])\?([^?]*)\?=)");
  std::string decoded, encoding, text;
  bool encoded = true;
  size_t longest = 0;
  for (size_t i = 0; i < lines.size() && encoded; ++i) {
    const std::string_view line = i == 0 ? std::string_view(lines[0]).substr(8) : lines[i];
    encoded = RE2::FullMatch(line, word, &encoding, &text);
    if (!encoded) break;
    longest = std::max(longest, lines[i].size());
    const std::string piece = encoding == "B"
                                  ? filecourier::mime::DecodeBase64(text).value_or("\xff")
                                  : Unescape(text, '=', true).value_or("\xff");
    // Each word holds whole characters. A word that does not is no word of
    // ours: an ASCII Subject that only looks like one, checked as plain
    // below (which a non-ASCII Subject fails).
    encoded = IsValidUTF8(piece);
    if (!encoded) break;
    decoded += piece;
  }
  if (encoded && decoded == subject) {
    Check(longest <= 78);
    return;
  }
  // Plain (an ASCII Subject may look like encoded words): unfolded by
  // taking out the CR LF pairs.
  std::string unfolded;
  for (const std::string& line : lines) unfolded += line;
  Check(unfolded == "Subject: " + std::string(subject));
}

void CheckName(std::string_view name) {
  const std::string field = filecourier::mime::DispositionLine(name);
  const std::vector<std::string> lines = Lines(field);
  std::string quoted;
  if (lines.size() == 1 &&
      RE2::FullMatch(lines[0], R"re(Content-Disposition: attachment; filename="([^"\\]*)")re",
                     &quoted)) {
    Check(quoted == name && !quoted.contains("=?"));
    return;
  }
  const bool utf8 = IsValidUTF8(name);
  const std::string charset = utf8 ? "utf-8''" : "iso-8859-1''";
  std::string value, decoded;
  if (lines.size() == 1) {
    Check(RE2::FullMatch(lines[0], R"(Content-Disposition: attachment; filename\*=(.*))", &value));
    Check(lines[0].size() <= 78 && value.starts_with(charset));
    const auto unescaped = Unescape(std::string_view(value).substr(charset.size()), '%', false);
    Check(unescaped.has_value());
    decoded = *unescaped;
  } else {
    Check(lines[0] == "Content-Disposition: attachment;");
    for (size_t i = 1; i < lines.size(); ++i) {
      int index = -1;
      Check(lines[i].size() <= 78);
      Check(RE2::FullMatch(lines[i], R"( filename\*(\d+)\*=([^;]*);?)", &index, &value));
      Check(index == static_cast<int>(i - 1) && lines[i].ends_with(';') == (i + 1 < lines.size()));
      if (i == 1) {
        Check(value.starts_with(charset));
        value.erase(0, charset.size());
      }
      const auto segment = Unescape(value, '%', false);
      Check(segment.has_value() && (!utf8 || IsValidUTF8(*segment)));
      decoded += *segment;
    }
  }
  Check(decoded == name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    if (!IsValidUTF8(text)) return 0;
    for (unsigned char c : text) {
      if ((c < 0x20 && c != '\t') || c == 0x7F) return 0;
    }
    CheckSubject(text);
  } else {
    if (text.empty() || text.contains('/') || text.contains('\0')) return 0;
    CheckName(text);
  }
  return 0;
}
