#include "log/log.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace filecourier::log {

std::string Level::String() const {
  switch (value_) {
    case 0: return "debug";
    case 10: return "info";
    case 20: return "warning";
    case 30: return "error";
    default: return "general";
  }
}

void AppendValue(std::string& out, Level l, text::Verb) { out += l.String(); }

void Logger::ExitFatal() { _exit(1); }

std::string Stamp(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[40];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out(buf, static_cast<size_t>(n));
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, off / 60 % 60);
  return out + buf;
}

void Logger::Log(Level l, std::string_view format, std::span<const text::Arg> args) {
  if (!minlevel_.Includes(l)) return;
  std::string stamp = Stamp(std::time(nullptr));
  std::string line_format = "[%v][%s] ";
  line_format.append(format);
  line_format += '\n';
  std::vector<text::Arg> all{text::Arg(stamp), text::Arg(l)};
  all.insert(all.end(), args.begin(), args.end());
  // Paths, server replies and library errors arrive as arguments: escaped,
  // they cannot forge a second line. The format is the program's own.
  // A line that cannot be written is dropped: there is nowhere else to say
  // so, and a broken log output must never change what the program does.
  (void)writer_->Write(text::FormatLine(line_format, all));
}

}  // namespace filecourier::log
