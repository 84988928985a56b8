#include "mime/qp.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace filecourier::mime {
namespace {

constexpr size_t kFlushAt = 60000;  // gathered bytes that make a write
constexpr size_t kMaxLine = 75;     // characters before the "=" of a soft break
constexpr char kHex[] = "0123456789ABCDEF";

// Bytes copied as they are: 0x21 to 0x7E except "=", and space and tab.
constexpr std::array<bool, 256> kLiteral = [] {
  std::array<bool, 256> literal{};
  for (int c = 0x21; c <= 0x7e; ++c) literal[c] = c != '=';
  literal[' '] = literal['\t'] = true;
  return literal;
}();

}  // namespace

// One step adds at most two lines after the last check, so the gathered
// text never needs more room.
QuotedPrintableWriter::QuotedPrintableWriter(Writer& out) : out_(out) {
  done_.reserve(kFlushAt + 4 * (kMaxLine + 3));
}

void QuotedPrintableWriter::SoftBreak() {
  done_.append(line_, line_size_);
  done_.append("=\r\n");
  line_size_ = 0;
}

void QuotedPrintableWriter::AppendEscape(unsigned char byte) {
  if (line_size_ >= kMaxLine - 2) SoftBreak();
  line_[line_size_++] = '=';
  line_[line_size_++] = kHex[byte >> 4];
  line_[line_size_++] = kHex[byte & 15];
}

// Only the one last character is escaped; white space before it stays.
void QuotedPrintableWriter::EscapeLastWhiteSpace() {
  if (line_size_ == 0) return;
  unsigned char last = static_cast<unsigned char>(line_[line_size_ - 1]);
  if (last != ' ' && last != '\t') return;
  --line_size_;
  AppendEscape(last);
}

void QuotedPrintableWriter::HardBreak() {
  EscapeLastWhiteSpace();
  done_.append(line_, line_size_);
  done_.append("\r\n");
  line_size_ = 0;
}

Status QuotedPrintableWriter::Write(std::string_view data) {
  if (!status_) return status_;
  const char* p = data.data();
  const char* const end = p + data.size();
  while (p < end) {
    // A run of literal bytes is copied a line's worth at a time.
    const char* run_end = p;
    while (run_end < end && kLiteral[static_cast<unsigned char>(*run_end)]) ++run_end;
    if (run_end != p) cr_ = false;
    while (p < run_end) {
      if (line_size_ == kMaxLine) {
        SoftBreak();
        if (done_.size() >= kFlushAt && !Flush()) return status_;
      }
      size_t take = std::min(static_cast<size_t>(run_end - p), kMaxLine - line_size_);
      std::memcpy(line_ + line_size_, p, take);
      line_size_ += take;
      p += take;
    }
    if (p == end) break;
    unsigned char c = static_cast<unsigned char>(*p++);
    if (c == '\r') {
      HardBreak();
      cr_ = true;
    } else if (c == '\n') {
      if (!cr_) HardBreak();
      cr_ = false;
    } else {
      AppendEscape(c);
      cr_ = false;
    }
    if (done_.size() >= kFlushAt && !Flush()) return status_;
  }
  if (!done_.empty()) Flush();
  return status_;
}

// Writes the completed lines. A failure is kept, and so is the text whose
// write failed: Close writes it once more. The current line is the rest of
// the body, which a failure drops.
bool QuotedPrintableWriter::Flush() {
  status_ = out_.Write(done_);
  if (!status_) {
    line_size_ = 0;
    return false;
  }
  done_.clear();
  return true;
}

Status QuotedPrintableWriter::Close() {
  EscapeLastWhiteSpace();
  done_.append(line_, line_size_);
  line_size_ = 0;
  auto st = out_.Write(done_);
  done_.clear();
  return st;
}

}  // namespace filecourier::mime
