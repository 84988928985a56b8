// The levelled line logger: every message of the program is one line
// "[stamp][level] message\n", written in one write, unbuffered.
#ifndef FILECOURIER_LOG_LOG_H_
#define FILECOURIER_LOG_LOG_H_

#include <cstdint>
#include <ctime>
#include <span>
#include <string>
#include <string_view>

#include "base/writer.h"
#include "text/format.h"

namespace filecourier::log {

// A level: a number from 0 to 255 on a scale of tens, so that a value such
// as 15 ranks between info and warning.
class Level {
 public:
  constexpr explicit Level(uint8_t value) : value_(value) {}
  // Returns whether a logger whose minimum level is this one writes a line
  // of level `other`: exactly when `other` is at least this level.
  constexpr bool Includes(Level other) const { return other.value_ >= value_; }
  // Returns "debug", "info", "warning", "error", or "general" for other values.
  std::string String() const;
  constexpr uint8_t value() const { return value_; }

 private:
  uint8_t value_;
};

inline constexpr Level LevelDebug{0};
inline constexpr Level LevelInfo{10};
inline constexpr Level LevelWarning{20};
inline constexpr Level LevelError{30};

// %s and %v print a level as its name.
void AppendValue(std::string& out, Level l, text::Verb verb);

class Logger {
 public:
  // Writes to `writer` (not owned) the lines from `minlevel` up.
  Logger(Writer& writer, Level minlevel) : writer_(&writer), minlevel_(minlevel) {}

  // Writes one line when the minimum level includes `l`. What the arguments
  // print is escaped (text::AppendEscapedLine): an outside text never makes
  // a second line.
  void Log(Level l, std::string_view format, std::span<const text::Arg> args);
  // Replaces the minimum level from the next line on.
  void SetMinLevel(Level l) { minlevel_ = l; }
  // Replaces the writer; the previous one is left alone. Not owned.
  void SetWriter(Writer& writer) { writer_ = &writer; }
  // Returns the writer that lines go to now.
  Writer& writer() const { return *writer_; }

  template <class... A>
  void Logf(Level l, std::string_view format, const A&... args) {
    if constexpr (sizeof...(A) == 0) {
      Log(l, format, {});
    } else {
      const text::Arg list[] = {text::Arg(args)...};
      Log(l, format, list);
    }
  }
  template <class... A>
  void Debugf(std::string_view format, const A&... args) {
    Logf(LevelDebug, format, args...);
  }
  template <class... A>
  void Infof(std::string_view format, const A&... args) {
    Logf(LevelInfo, format, args...);
  }
  template <class... A>
  void Warningf(std::string_view format, const A&... args) {
    Logf(LevelWarning, format, args...);
  }
  template <class... A>
  void Errorf(std::string_view format, const A&... args) {
    Logf(LevelError, format, args...);
  }
  // Logs at error level, then ends the process with status 1 at once,
  // running no clean-up of the callers. The program never calls it: its
  // start-up steps return what happened to Main.
  template <class... A>
  [[noreturn]] void Fatalf(std::string_view format, const A&... args) {
    Errorf(format, args...);
    ExitFatal();
  }

 private:
  [[noreturn]] static void ExitFatal();

  Writer* writer_;
  Level minlevel_;
};

// Returns `t` as an RFC 3339 local time stamp at whole seconds:
// 2020-01-27T12:23:08+01:00, or ...Z when the local offset is zero.
std::string Stamp(std::time_t t);

}  // namespace filecourier::log

#endif  // FILECOURIER_LOG_LOG_H_
