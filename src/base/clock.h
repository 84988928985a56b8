// The program's two clocks: the wall clock, which a pass reads for the names
// and records it makes, and the steady clock, on which every time limit runs.
#ifndef FILECOURIER_BASE_CLOCK_H_
#define FILECOURIER_BASE_CLOCK_H_

#include <algorithm>
#include <chrono>
#include <climits>
#include <ctime>
#include <functional>

namespace filecourier {

// The wall clock as a pass reads it (the disposal's placeholders, the
// journal's acceptance times): a function, so that tests fix it.
using Clock = std::function<std::time_t()>;

// Time limits run on the steady clock, which no change of the system's time
// moves, and are counted in milliseconds.
using SteadyClock = std::chrono::steady_clock;
using Duration = std::chrono::milliseconds;

// A time limit that runs from when it is made; a time-out's text names the
// limit. Implicit from a bare limit, which then starts at once.
class Deadline {
 public:
  template <class Rep, class Period>
  Deadline(std::chrono::duration<Rep, Period> limit)  // NOLINT(runtime/explicit)
      : limit_(limit), at_(SteadyClock::now() + limit_) {}
  Duration limit() const { return limit_; }
  SteadyClock::time_point at() const { return at_; }
  // Returns the milliseconds left, rounded up, as poll() takes them: 0 once
  // the deadline has passed, at most INT_MAX.
  int MsLeft() const {
    const auto left = std::chrono::ceil<Duration>(at_ - SteadyClock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
  }

 private:
  Duration limit_;
  SteadyClock::time_point at_;
};

}  // namespace filecourier

#endif  // FILECOURIER_BASE_CLOCK_H_
