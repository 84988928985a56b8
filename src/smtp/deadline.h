// Time limits of waits on the connection: every wait has a limit, and a
// time-out's text names it.
#ifndef FILECOURIER_SMTP_DEADLINE_H_
#define FILECOURIER_SMTP_DEADLINE_H_

#include <chrono>

namespace filecourier::smtp {

using Duration = std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// A time limit that runs from when it is made; a time-out's text names the
// limit. Implicit from a bare limit, which then starts at once.
class Deadline {
 public:
  template <class Rep, class Period>
  Deadline(std::chrono::duration<Rep, Period> limit)  // NOLINT(runtime/explicit)
      : limit_(limit), at_(Clock::now() + limit_) {}
  Duration limit() const { return limit_; }
  Clock::time_point at() const { return at_; }

 private:
  Duration limit_;
  Clock::time_point at_;
};

}  // namespace filecourier::smtp

#endif  // FILECOURIER_SMTP_DEADLINE_H_
