// Sets an environment variable, or the time zone, for a test's scope, then
// restores it.
#ifndef FILECOURIER_TESTS_SCOPED_ENV_H_
#define FILECOURIER_TESTS_SCOPED_ENV_H_

#include <stdlib.h>
#include <time.h>

#include <optional>
#include <string>

namespace filecourier::fixture {

class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
    if (const char* old = ::getenv(name_.c_str())) old_ = old;
    ::setenv(name_.c_str(), value.c_str(), 1);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Sets TZ as ScopedEnv does, and has the C library take it up on the way in
// and again after restoring it.
class ScopedTZ {
 public:
  explicit ScopedTZ(const std::string& tz) : env_(std::in_place, "TZ", tz) { ::tzset(); }
  ScopedTZ(const ScopedTZ&) = delete;
  ScopedTZ& operator=(const ScopedTZ&) = delete;
  ~ScopedTZ() {
    env_.reset();
    ::tzset();
  }

 private:
  std::optional<ScopedEnv> env_;
};

}  // namespace filecourier::fixture

#endif  // FILECOURIER_TESTS_SCOPED_ENV_H_
