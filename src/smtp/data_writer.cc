#include "smtp/data_writer.h"

namespace filecourier::smtp {

Status dataWriter::Write(std::string_view data) {
  while (!data.empty()) {
    if (state_ == State::kInLine) {
      // Bytes other than CR and LF pass unchanged; copy them in one go.
      size_t stop = 0;
      while (stop < data.size() && data[stop] != '\r' && data[stop] != '\n') ++stop;
      out_.append(data.substr(0, stop));
      if (stop == data.size()) break;
      data.remove_prefix(stop);
    }
    char c = data.front();
    data.remove_prefix(1);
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
    if (out_.size() >= kFlushSize) {
      if (Status s = flush(); !s) return s;
    }
  }
  if (out_.size() >= kFlushSize) return flush();
  return {};
}

Status dataWriter::flush() {
  Status s = session_.write(out_, session_.limits_.dataBlock);
  out_.clear();
  return s;
}

Status dataWriter::Close() {
  // The only reply due is the one to the end of data. One that came early
  // would be read as that answer, and the real one taken for QUIT's, so the
  // transaction ends here with no end-of-data line.
  if (Status s = session_.refuseEarlyReply(); !s) return s;
  if (state_ == State::kInLine) out_ += "\r\n";
  if (state_ == State::kAfterCR) out_ += '\n';
  state_ = State::kLineStart;
  out_ += ".\r\n";
  if (Status s = flush(); !s) return s;
  auto reply = session_.readReply(session_.limits_.dataEnd);
  if (!reply) return FailureOf(reply);
  if (reply->code != 250) return std::unexpected(ReplyError(*reply));
  return {};
}

}  // namespace filecourier::smtp
