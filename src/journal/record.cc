#include "journal/record.h"

#include <openssl/evp.h>

#include <array>
#include <charconv>
#include <memory>

#include "base/writer.h"
#include "text/format.h"

namespace filecourier {
namespace {

constexpr std::string_view kMagic = "J1 ";
constexpr std::string_view kHeaderMark = "filecourier-journal ";
constexpr std::string_view kFormat = "2";

// The SHA-256 of a payload taken in pieces, as 64 lowercase hex digits.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) {
    ok_ = ctx_ != nullptr && EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) == 1;
  }
  void Add(std::string_view data) {
    ok_ = ok_ && EVP_DigestUpdate(ctx_.get(), data.data(), data.size()) == 1;
  }
  // Returns the digest of what was added; "" when the digest failed, which
  // never matches a recorded checksum.
  std::string Hex() {
    std::array<unsigned char, 32> digest{};
    unsigned int size = 0;
    if (!ok_ || EVP_DigestFinal_ex(ctx_.get(), digest.data(), &size) != 1) return "";
    return text::Sprintf("%x",
                         std::string_view(reinterpret_cast<const char*>(digest.data()), size));
  }

 private:
  struct Free {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx_;
  bool ok_ = false;
};

std::string Sha256Hex(std::string_view data) {
  Sha256 sha;
  sha.Add(data);
  return sha.Hex();
}

// Returns the head of a record line, up to its payload.
std::string RecordHead(size_t size, std::string_view checksum) {
  return text::Sprintf("%s%d %s ", kMagic, size, checksum);
}

// Gathers what a record line writes into blocks of about this size, so
// that a long payload takes a few writes, not one for each piece.
constexpr size_t kWriteBlock = 64 << 10;

std::optional<std::string> Unescape(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // The bytes between escapes go in one append.
    const size_t escape = text.find('%', i);
    out.append(text.substr(i, escape - i));
    if (escape == std::string_view::npos) break;
    i = escape;
    unsigned value = 0;
    if (i + 2 >= text.size()) return std::nullopt;
    auto [end, ec] = std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16);
    if (ec != std::errc() || end != text.data() + i + 3) return std::nullopt;
    out += static_cast<char>(value);
    i += 2;
  }
  return out;
}

}  // namespace

std::string JournalEscape(std::string_view raw) {
  std::string out;
  AppendJournalEscaped(out, raw);
  return out;
}

void AppendJournalEscaped(std::string& out, std::string_view raw) {
  constexpr char kHex[] = "0123456789abcdef";
  // Names are mostly plain: the bytes between escapes go in one append.
  size_t copied = 0;
  for (size_t i = 0; i < raw.size(); ++i) {
    const auto c = static_cast<unsigned char>(raw[i]);
    if (c > ' ' && c < 0x7f && c != '%') continue;
    out.append(raw.substr(copied, i - copied));
    out += {'%', kHex[c >> 4], kHex[c & 0xf]};
    copied = i + 1;
  }
  out.append(raw.substr(copied));
}

std::string JournalTime(const struct timespec& t) {
  std::string out;
  AppendJournalTime(out, t);
  return out;
}

void AppendJournalTime(std::string& out, const struct timespec& t) {
  char buf[24];
  char* end = std::to_chars(buf, buf + sizeof buf, static_cast<long long>(t.tv_sec)).ptr;
  out.append(buf, end);
  out += '.';
  // The nanoseconds, padded with zeros to nine digits.
  end = std::to_chars(buf, buf + sizeof buf, static_cast<long long>(t.tv_nsec)).ptr;
  if (end - buf < 9) out.append(static_cast<size_t>(9 - (end - buf)), '0');
  out.append(buf, end);
}

std::optional<std::string_view> JournalFields::Next() {
  if (done_) return std::nullopt;
  size_t space = rest_.find(' ');
  std::string_view field = rest_.substr(0, space);
  if (space == std::string_view::npos) {
    done_ = true;
  } else {
    rest_.remove_prefix(space + 1);
  }
  return field;
}

std::optional<struct timespec> JournalFields::Time() {
  auto field = Next();
  if (!field) return std::nullopt;
  size_t dot = field->find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  JournalFields parts(field->substr(0, dot));
  JournalFields nanos(field->substr(dot + 1));
  auto sec = parts.Number<long long>();
  auto nsec = nanos.Number<long>();
  if (!sec || !nsec || *nsec < 0 || *nsec > 999'999'999) return std::nullopt;
  return timespec{.tv_sec = static_cast<time_t>(*sec), .tv_nsec = *nsec};
}

std::optional<std::string> JournalFields::Text() {
  auto field = Next();
  if (!field || field->empty()) return std::nullopt;
  return Unescape(*field);
}

std::string JournalHeader(const JournalSource& source) {
  return text::Sprintf("%s%s %d %d %s\n", kHeaderMark, kFormat,
                       static_cast<unsigned long long>(source.dev),
                       static_cast<unsigned long long>(source.ino), JournalEscape(source.path));
}

namespace {

// Reads the header line at the start of `content`, which begins as a
// journal of this version, into `frames`; fails with why it is damaged.
Status ReadHeader(std::string_view content, JournalFrames& frames) {
  const size_t end = content.find('\n');
  if (end == std::string_view::npos) return Fail("header: cut short");
  JournalFields f(content.substr(kHeaderMark.size(), end - kHeaderMark.size()));
  auto format = f.Next();
  auto dev = f.Number<unsigned long long>();
  auto ino = f.Number<unsigned long long>();
  auto path = f.Text();
  if (format != kFormat || !dev || !ino || !path || !f.AtEnd()) return Fail("header: malformed");
  frames.source = JournalSource{
      .dev = static_cast<dev_t>(*dev), .ino = static_cast<ino_t>(*ino), .path = std::move(*path)};
  frames.header = end + 1;
  return {};
}

// Reads the record at the start of `content`: its payload and the size of
// its line.
Result<std::pair<std::string_view, size_t>> ReadRecord(std::string_view content) {
  if (content.starts_with('\n')) return Fail("an empty line");
  if (!content.starts_with(kMagic)) return Fail("a line without the record mark");
  JournalFields head(content.substr(kMagic.size(), 100));
  auto length_field = head.Next();
  auto checksum = head.Next();
  auto length = length_field ? JournalFields(*length_field).Number<size_t>() : std::nullopt;
  if (!length || !checksum || checksum->size() != 64) {
    return Fail("a record head without a length and a checksum");
  }
  const size_t start = kMagic.size() + length_field->size() + 1 + checksum->size() + 1;
  // Compared with what remains, so that no length can wrap the sum.
  if (content.size() < start || content.size() - start <= *length) {
    return text::Errorf("a length (%d) past the end of the journal", *length);
  }
  std::string_view payload = content.substr(start, *length);
  if (content[start + *length] != '\n') {
    return text::Errorf("a length (%d) that does not end at the line's end", *length);
  }
  if (Sha256Hex(payload) != *checksum) return Fail("a checksum that does not match the record");
  return std::pair{payload, start + *length + 1};
}

}  // namespace

std::string FrameRecord(std::string_view payload) {
  return RecordHead(payload.size(), Sha256Hex(payload)).append(payload) + '\n';
}

Status WriteRecord(int fd, const PayloadPieces& pieces, std::string_view what) {
  Sha256 sha;
  size_t size = 0;
  pieces([&](std::string_view piece) {
    sha.Add(piece);
    size += piece.size();
  });
  std::string block = RecordHead(size, sha.Hex());
  Status written;
  pieces([&](std::string_view piece) {
    if (!written) return;
    block.append(piece);
    if (block.size() < kWriteBlock) return;
    written = WriteAll(fd, block, what);
    block.clear();
  });
  block += '\n';
  if (written) written = WriteAll(fd, block, what);
  return written;
}

Result<JournalFrames> ReadFrames(std::string_view content, const TakePayload& take) {
  if (!content.starts_with(kHeaderMark)) {
    return Fail(
        "it does not begin with a journal header: it is no journal, or one written by a "
        "version that wrote none");
  }
  // The format ends at the space before the folder's identity, or at the
  // line's end when the header lost the rest: that is a damaged header of
  // this format, not another format.
  std::string_view format = content.substr(kHeaderMark.size(), 32);
  format = format.substr(0, format.find_first_of(" \n"));
  if (format != kFormat) {
    return text::Errorf("it is a journal of format %q, which this version does not read", format);
  }
  JournalFrames frames;
  if (Status header = ReadHeader(content, frames); !header) {
    frames.rest = content;
    frames.why = header.error().text();
    return frames;
  }
  frames.sound = frames.header;
  for (size_t number = 1; frames.sound < content.size(); ++number) {
    const std::string_view rest = content.substr(frames.sound);
    auto record = ReadRecord(rest);
    Status taken = record ? take(record->first) : StatusOf(record);
    if (!taken) {
      frames.rest = rest;
      frames.number = number;
      frames.why = taken.error().text();
      break;
    }
    frames.sound += record->second;
  }
  return frames;
}

}  // namespace filecourier
