// Byte sinks: the logger's output stream, the log-file tee and the SMTP data
// stream all take their bytes through Writer.
#ifndef FILECOURIER_BASE_WRITER_H_
#define FILECOURIER_BASE_WRITER_H_

#include <string>
#include <string_view>

#include "base/error.h"

namespace filecourier {

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of `data`; returns a failure when the sink took less than all.
  virtual Status Write(std::string_view data) = 0;
};

// Writes all of `data` to `fd`, retrying short writes and EINTR. A failure
// reads "WHAT: reason", or "WHAT: short write" when the descriptor took none.
Status WriteAll(int fd, std::string_view data, std::string_view what);

// Writes to a descriptor it does not own, as WriteAll does ("write: ...").
class FdWriter : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  Status Write(std::string_view data) override;

 private:
  int fd_;
};

// Collects everything written; for tests and small in-memory texts.
class StringWriter : public Writer {
 public:
  Status Write(std::string_view data) override {
    text_.append(data);
    return {};
  }
  const std::string& text() const { return text_; }
  void clear() { text_.clear(); }

 private:
  std::string text_;
};

}  // namespace filecourier

#endif  // FILECOURIER_BASE_WRITER_H_
