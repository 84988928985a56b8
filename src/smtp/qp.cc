#include "smtp/qp.h"

namespace filecourier::smtp {
namespace {

constexpr size_t kMaxLine = 75;     // characters before the "=" of a soft break
constexpr size_t kFlushAt = 60000;  // gathered bytes that trigger a write
constexpr char kHex[] = "0123456789ABCDEF";

// Bytes copied as they are: 0x21 to 0x7E except "=", and space and tab.
constexpr bool IsLiteral(unsigned char c) {
  return (c >= 0x21 && c <= 0x7e && c != '=') || c == ' ' || c == '\t';
}

}  // namespace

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
  for (size_t i = 0; i < data.size(); ++i) {
    if (done_.size() >= kFlushAt && !Flush()) return status_;
    unsigned char c = static_cast<unsigned char>(data[i]);
    if (IsLiteral(c)) {
      if (line_size_ == kMaxLine) SoftBreak();
      line_[line_size_++] = static_cast<char>(c);
      cr_ = false;
    } else if (c == '\r') {
      HardBreak();
      cr_ = true;
    } else if (c == '\n') {
      if (!cr_) HardBreak();
      cr_ = false;
    } else {
      AppendEscape(c);
      cr_ = false;
    }
  }
  if (!done_.empty()) Flush();
  return status_;
}

// Writes the completed lines. A failure is kept, and so is the text whose
// write failed: Close writes it once more.
bool QuotedPrintableWriter::Flush() {
  status_ = out_.Write(done_);
  if (status_) done_.clear();
  return status_.has_value();
}

Status QuotedPrintableWriter::Close() {
  EscapeLastWhiteSpace();
  done_.append(line_, line_size_);
  line_size_ = 0;
  auto st = out_.Write(done_);
  done_.clear();
  return st;
}

}  // namespace filecourier::smtp
