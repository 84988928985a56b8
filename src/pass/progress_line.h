// The progress of a pass's sending, for a person at a terminal: one line,
// redrawn in place a few times a second and erased at the end. It is never
// part of the log.
#ifndef FILECOURIER_PASS_PROGRESS_LINE_H_
#define FILECOURIER_PASS_PROGRESS_LINE_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/writer.h"

namespace filecourier {

// Returns the text of the progress line: "12.3 MiB of 45.6 MiB, 8.1 MiB/s,
// 0:04 left, mail 2 of 3", without the rate and the time left while
// nothing is sent or no time has passed, and without the mail when `mails`
// is 1.
std::string ProgressText(uint64_t sent, uint64_t total, std::chrono::nanoseconds elapsed,
                         size_t mail, size_t mails);

class ProgressLine {
 public:
  // Reads the steady clock; tests pass one of their own.
  using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;
  // How often the line is redrawn at most.
  static constexpr std::chrono::milliseconds kRedraw{250};

  // Draws on `terminal` (not owned), in fewer than `width` columns (0: no
  // limit), reading the time from `now`.
  explicit ProgressLine(
      Writer& terminal, size_t width = 0,
      SteadyNow now = [] { return std::chrono::steady_clock::now(); })
      : terminal_(terminal), width_(width), now_(std::move(now)) {}

  // Begins a sending of `total` octets in `mails` mails; draws nothing yet,
  // so that a sending shorter than kRedraw shows none.
  void Start(uint64_t total, size_t mails);
  // Takes that `sent` octets of the total are out, the last in mail `mail`;
  // redraws the line when it is kRedraw old, or was erased meanwhile.
  void Update(uint64_t sent, size_t mail);
  // Erases the line, when it shows; the next Update draws it again.
  void Erase();
  // Erases the line and ends the sending: Update draws nothing until the
  // next Start.
  void Clear();

 private:
  void Draw(std::chrono::steady_clock::time_point now);

  Writer& terminal_;
  size_t width_;
  SteadyNow now_;
  bool active_ = false;   // between Start and Clear
  bool visible_ = false;  // drawn and not erased since
  bool erased_ = false;   // erased by a log line: due again at once
  uint64_t total_ = 0;
  size_t mails_ = 0;
  uint64_t sent_ = 0;
  size_t mail_ = 0;
  std::chrono::steady_clock::time_point started_;
  std::chrono::steady_clock::time_point drawn_;  // the last drawing, or Start
};

// A writer that erases `line` before each write to `out`, so that a log
// line on the terminal that shows the progress never runs into it. Passes
// the writes on unchanged.
class ProgressClearingWriter final : public Writer {
 public:
  ProgressClearingWriter(Writer& out, ProgressLine& line) : out_(out), line_(line) {}
  Status Write(std::string_view data) override {
    line_.Erase();
    return out_.Write(data);
  }

 private:
  Writer& out_;
  ProgressLine& line_;
};

}  // namespace filecourier

#endif  // FILECOURIER_PASS_PROGRESS_LINE_H_
