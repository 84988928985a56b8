#include "smtp/data_writer.h"

#include <algorithm>
#include <cstring>

namespace filecourier::smtp {
namespace {

// Returns the offset of the first CR or LF in `data`, or where the search
// stopped without one. Each search looks at most kWindow bytes ahead, so a
// long text without the one or the other costs no more than once.
size_t LineEnd(std::string_view data) {
  constexpr size_t kWindow = 4096;
  const size_t window = std::min(data.size(), kWindow);
  const void* lf = std::memchr(data.data(), '\n', window);
  const size_t limit =
      lf != nullptr ? static_cast<size_t>(static_cast<const char*>(lf) - data.data()) : window;
  const void* cr = std::memchr(data.data(), '\r', limit);
  return cr != nullptr ? static_cast<size_t>(static_cast<const char*>(cr) - data.data()) : limit;
}

}  // namespace

Status DataWriter::Write(std::string_view data) {
  taken_ += data.size();
  while (!data.empty()) {
    if (state_ == State::kInLine) {
      // Bytes other than CR and LF pass unchanged; copy them in one go.
      const size_t stop = LineEnd(data);
      out_.append(data.substr(0, stop));
      data.remove_prefix(stop);
      if (data.empty()) break;
    }
    if (state_ != State::kInLine || data.front() == '\r' || data.front() == '\n') {
      Take(data.front());
      data.remove_prefix(1);
    }
    if (out_.size() >= kFlushSize) {
      if (Status s = Flush(); !s) return s;
    }
  }
  if (out_.size() >= kFlushSize) return Flush();
  return {};
}

void DataWriter::Take(char c) {
  switch (state_) {
    case State::kLineStart:
      if (c == '.') {
        out_ += "..";
        state_ = State::kInLine;
        break;
      }
      [[fallthrough]];
    case State::kInLine:
      if (c == '\n') {
        out_ += "\r\n";
        state_ = State::kLineStart;
      } else {
        out_ += c;
        state_ = c == '\r' ? State::kAfterCR : State::kInLine;
      }
      break;
    case State::kAfterCR:
      out_ += c;
      state_ = c == '\n' ? State::kLineStart : State::kInLine;
      break;
  }
}

Status DataWriter::WriteLines(std::string_view lines) {
  if (state_ != State::kLineStart) return Write(lines);
  taken_ += lines.size();
  if (out_.size() + lines.size() < kFlushSize) {
    out_.append(lines);
    return {};
  }
  if (!out_.empty()) {
    if (Status s = Flush(); !s) return s;
  }
  return Send(lines);
}

Status DataWriter::Flush() {
  Status s = Send(out_);
  out_.clear();
  return s;
}

Status DataWriter::Send(std::string_view data) {
  Status s = session_.Write(data, session_.limits_.data_block);
  // Once per large write: the counting stays off the per-byte path.
  if (s && progress_) progress_(taken_);
  return s;
}

Status DataWriter::Close() {
  // The only reply due is the one to the end of data. One that came early
  // would be read as that answer, and the real one taken for QUIT's, so the
  // transaction ends here with no end-of-data line.
  if (Status s = session_.RefuseEarlyReply(); !s) return s;
  if (state_ == State::kInLine) out_ += "\r\n";
  if (state_ == State::kAfterCR) out_ += '\n';
  state_ = State::kLineStart;
  out_ += ".\r\n";
  if (Status s = Flush(); !s) return s;
  auto reply = session_.ReadReply(session_.limits_.data_end);
  if (!reply) return FailureOf(reply);
  if (reply->code != 250) return std::unexpected(ReplyError(*reply));
  return {};
}

}  // namespace filecourier::smtp
