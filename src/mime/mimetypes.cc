/*
 * Builds and queries a table that maps file-name extensions, dot included, to media types. Load
 * fills it with the built-in pairs, then passes the lines of each file it can open through
 * ForEachLine, AddLine and Add, so the order of insertion decides which type wins. AddLine has
 * ValidMediaType check the type before anything is stored, and a line that fails leaves the table
 * as it was. Add keeps two maps, one by exact spelling and one by lower-cased key, and Lookup
 * tries them in that order.
 */
#include "mime/mimetypes.h"

#include <fcntl.h>
#include <unicode/ucasemap.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "base/file.h"

namespace filecourier::mime {
namespace {

// These pairs go straight to Add, so the keys carry the dot and the text types the charset that
// AddLine supplies for lines of a file.
constexpr std::pair<std::string_view, std::string_view> kBuiltIn[] = {
    {".css", "text/css; charset=utf-8"},
    {".gif", "image/gif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".jpg", "image/jpeg"},
    {".js", "application/javascript"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".wasm", "application/wasm"},
    {".xml", "text/xml; charset=utf-8"},
};

constexpr size_t kReadBlock = 32 * 1024;
constexpr size_t kMaxLine = 64 * 1024;  // longer lines are passed over

std::string LowerCase(std::string_view s) {
  std::string out(s);
  if (std::all_of(s.begin(), s.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  // Full case mapping may change the length; ill-formed bytes pass unchanged.
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open("", 0, &status),
                                                           &ucasemap_close);
  if (U_FAILURE(status)) return out;
  for (int attempt = 0; attempt < 2; ++attempt) {
    // ICU functions return at once when status already holds a failure, so the overflow of the
    // first attempt must be cleared.
    status = U_ZERO_ERROR;
    int32_t n = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()),
                                     s.data(), static_cast<int32_t>(s.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.resize(static_cast<size_t>(n));
      continue;
    }
    if (U_FAILURE(status)) return std::string(s);
    out.resize(static_cast<size_t>(n));
    break;
  }
  return out;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// RFC 2045 token characters: printable ASCII except the tspecials.
bool IsTokenChar(char c) {
  return c > 0x20 && c < 0x7f &&
         std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

// Returns i itself when no token starts there, which is how ValidMediaType detects an empty token.
size_t TokenEnd(std::string_view s, size_t i) {
  while (i < s.size() && IsTokenChar(s[i])) ++i;
  return i;
}

// Returns whether `type` is a token or token "/" token followed by any
// parameters (attribute "=" token or quoted string); sets `has_charset`.
bool ValidMediaType(std::string_view type, bool& has_charset) {
  has_charset = false;
  size_t i = TokenEnd(type, 0);
  if (i == 0) return false;
  if (i < type.size() && type[i] == '/') {
    size_t end = TokenEnd(type, i + 1);
    if (end == i + 1) return false;
    i = end;
  }
  while (i < type.size()) {
    if (type[i] != ';') return false;
    size_t end = TokenEnd(type, ++i);
    // A trailing ";" leaves an empty name and is refused. The size is compared first because
    // type[end] may not be read at the end.
    if (end == i || end == type.size() || type[end] != '=') return false;
    if (LowerCase(type.substr(i, end - i)) == "charset") has_charset = true;
    i = end + 1;
    if (i < type.size() && type[i] == '"') {
      // Printable ASCII only, escaped ones too: the type ends up in a
      // header line, where a control or 8-bit byte does not belong.
      const auto printable = [&](size_t at) { return type[at] > 0x20 && type[at] < 0x7f; };
      for (++i; i < type.size() && type[i] != '"'; ++i) {
        if (type[i] == '\\') ++i;
        if (i < type.size() && !printable(i)) return false;
      }
      // A backslash as the last byte moves i one past the size, hence >= rather than ==.
      if (i >= type.size()) return false;
      ++i;
    } else {
      end = TokenEnd(type, i);
      if (end == i) return false;
      i = end;
    }
  }
  return true;
}

// Hands each line of `file` (LF removed, and a CR before it) to `line`.
// A read failure ends the file; the lines before it count.
template <class F>
void ForEachLine(File& file, F line) {
  std::vector<char> block(kReadBlock);
  std::string pending;
  bool too_long = false;
  for (;;) {
    auto n = file.Read(block.data(), block.size());
    if (!n || *n == 0) break;
    std::string_view rest(block.data(), *n);
    for (size_t lf; (lf = rest.find('\n')) != std::string_view::npos; rest.remove_prefix(lf + 1)) {
      // The limit counts a CR but not the LF. A line of 70019 bytes that starts a block gathers
      // 65536 bytes in two reads; the third finds the LF at 4483, the sum exceeds the limit, and
      // the line is dropped.
      if (!too_long && pending.size() + lf <= kMaxLine) {
        pending.append(rest.substr(0, lf));
        if (!pending.empty() && pending.back() == '\r') pending.pop_back();
        line(std::string_view(pending));
      }
      pending.clear();
      too_long = false;
    }
    // Once a line is too long its bytes are discarded block by block until an LF clears the flag,
    // so pending stays bounded even in a file without line ends.
    if (too_long || pending.size() + rest.size() > kMaxLine) {
      too_long = true;
      pending.clear();
    } else {
      pending.append(rest);
    }
  }
  if (!too_long && !pending.empty()) {
    if (pending.back() == '\r') pending.pop_back();
    line(std::string_view(pending));
  }
}

}  // namespace

// Spellings that differ in case share one lower_ entry, and the last one added wins it. After
// "UPX" and then "upx", both keep their own types in exact_, while ".Upx" gets the type of "upx".
void MediaTypes::Add(std::string_view extension, const std::string& type) {
  exact_.insert_or_assign(std::string(extension), type);
  lower_.insert_or_assign(LowerCase(extension), type);
}

void MediaTypes::AddLine(std::string_view line) {
  std::vector<std::string_view> fields;
  for (size_t i = 0; i < line.size();) {
    while (i < line.size() && IsSpace(line[i])) ++i;
    size_t start = i;
    while (i < line.size() && !IsSpace(line[i])) ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  if (fields.size() < 2 || fields[0].starts_with('#')) return;
  bool has_charset;
  if (!ValidMediaType(fields[0], has_charset)) return;
  std::string type(fields[0]);
  // The prefix test is case-sensitive: "text/X-Markdown" becomes "text/x-markdown; charset=utf-8",
  // but "Text/Rich" is stored as written, as is a text type that names its charset.
  if (type.starts_with("text/") && !has_charset) type = LowerCase(type) + "; charset=utf-8";
  for (size_t i = 1; i < fields.size() && !fields[i].starts_with('#'); ++i) {
    Add("." + std::string(fields[i]), type);
  }
}

MediaTypes MediaTypes::Load(std::span<const std::string_view> paths) {
  MediaTypes table;
  for (const auto& [extension, type] : kBuiltIn) table.Add(extension, std::string(type));
  for (std::string_view path : paths) {
    std::string name(path);
    UniqueFd fd(::open(name.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) continue;
    File file(std::move(fd), std::move(name));
    ForEachLine(file, [&table](std::string_view line) { table.AddLine(line); });
  }
  return table;
}

// The view returned points into the table's own strings, so it must not outlive the table.
std::string_view MediaTypes::Lookup(std::string_view extension) const {
  if (auto it = exact_.find(std::string(extension)); it != exact_.end()) return it->second;
  if (auto it = lower_.find(LowerCase(extension)); it != lower_.end()) return it->second;
  return {};
}

std::string_view MediaTypeByExtension(std::string_view extension) {
  // Initialisation of a local static runs once even when threads race to the first call, and the
  // const table keeps returned views valid until static destruction.
  static const MediaTypes kTable = MediaTypes::Load(kMediaTypeFiles);
  return kTable.Lookup(extension);
}

}  // namespace filecourier::mime
