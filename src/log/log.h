// The levelled line logger: every message of the program is one line
// "[stamp][level] message\n", written in one write, unbuffered.
#ifndef FILECOURIER_LOG_LOG_H_
#define FILECOURIER_LOG_LOG_H_

#include <cstdint>
#include <ctime>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/writer.h"
#include "text/format.h"

namespace filecourier::log {

class Level {
 public:
  virtual ~Level() = default;
  // Returns whether a logger whose minimum level is this one writes a line
  // of level `other`.
  virtual bool Includes(const Level& other) const = 0;
  // Returns the level's name.
  virtual std::string String() const = 0;
  // Returns a copy; a logger keeps its own copy of its minimum level.
  virtual std::unique_ptr<Level> Clone() const = 0;
};

// The concrete level: a number from 0 to 255 on a scale of tens.
class level final : public Level {
 public:
  explicit level(uint8_t value) : value_(value) {}
  // True exactly when `other` is a `level` whose value is at least ours.
  bool Includes(const Level& other) const override;
  // "debug", "info", "warning", "error", or "general" for other values.
  std::string String() const override;
  std::unique_ptr<Level> Clone() const override { return std::make_unique<level>(*this); }
  uint8_t value() const { return value_; }

 private:
  uint8_t value_;
};

inline const level LevelDebug{0};
inline const level LevelInfo{10};
inline const level LevelWarning{20};
inline const level LevelError{30};

// %s and %v print a level as its name.
void AppendValue(std::string& out, const Level& l, text::Verb verb);

class Logger {
 public:
  virtual ~Logger() = default;

  // Writes one line when the minimum level includes `l`; returns the write's
  // failure, or none (also when the line was below the minimum level). What
  // the arguments print is escaped (text::AppendEscapedLine): an outside text
  // never makes a second line.
  virtual Status Log(const Level& l, std::string_view format, std::span<const text::Arg> args) = 0;
  // Replaces the minimum level from the next line on.
  virtual void SetMinLevel(const Level& l) = 0;
  // Replaces the writer; the previous one is left alone. Not owned.
  virtual void SetWriter(Writer* writer) = 0;

  template <class... A>
  Status Logf(const Level& l, std::string_view format, const A&... args) {
    if constexpr (sizeof...(A) == 0) {
      return Log(l, format, {});
    } else {
      const text::Arg list[] = {text::Arg(args)...};
      return Log(l, format, list);
    }
  }
  template <class... A>
  Status Debugf(std::string_view format, const A&... args) {
    return Logf(LevelDebug, format, args...);
  }
  template <class... A>
  Status Infof(std::string_view format, const A&... args) {
    return Logf(LevelInfo, format, args...);
  }
  template <class... A>
  Status Warningf(std::string_view format, const A&... args) {
    return Logf(LevelWarning, format, args...);
  }
  template <class... A>
  Status Errorf(std::string_view format, const A&... args) {
    return Logf(LevelError, format, args...);
  }
  // Logs at error level, then ends the process with status 1 at once,
  // running no clean-up of the callers.
  template <class... A>
  [[noreturn]] void Fatalf(std::string_view format, const A&... args) {
    (void)Logf(LevelError, format, args...);
    ExitFatal();
  }

 private:
  [[noreturn]] static void ExitFatal();
};

// Returns a new logger writing to `writer` (not owned) from `minlevel` up.
std::shared_ptr<Logger> NewLogger(Writer* writer, const Level& minlevel);

// Returns `t` as an RFC 3339 local time stamp at whole seconds:
// 2020-01-27T12:23:08+01:00, or ...Z when the local offset is zero.
std::string Stamp(std::time_t t);

}  // namespace filecourier::log

#endif  // FILECOURIER_LOG_LOG_H_
