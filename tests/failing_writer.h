// A byte sink for tests that breaks after a given count of bytes.
#ifndef FILECOURIER_TESTS_FAILING_WRITER_H_
#define FILECOURIER_TESTS_FAILING_WRITER_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "base/writer.h"

namespace filecourier::fixture {

class FailingWriter : public Writer {
 public:
  enum Mode {
    kStaysBroken,  // the failing write keeps what fits; every later write fails
    kRecovers,     // only the write that would pass the limit fails, taking nothing
  };
  explicit FailingWriter(size_t limit, Mode mode = kStaysBroken) : limit_(limit), mode_(mode) {}

  Status Write(std::string_view data) override {
    ++writes_;
    if (broken_) return Fail("sink broken");
    if (text_.size() + data.size() <= limit_) {
      text_.append(data);
      return {};
    }
    if (mode_ == kRecovers) {
      limit_ = static_cast<size_t>(-1);
      return Fail("sink broken");
    }
    text_.append(data.substr(0, limit_ - text_.size()));
    broken_ = true;
    return Fail("sink broken");
  }

  // What the sink took.
  const std::string& text() const { return text_; }
  // The count of Write calls, failed ones included.
  int writes() const { return writes_; }

 private:
  size_t limit_;
  Mode mode_;
  bool broken_ = false;
  int writes_ = 0;
  std::string text_;
};

}  // namespace filecourier::fixture

#endif  // FILECOURIER_TESTS_FAILING_WRITER_H_
