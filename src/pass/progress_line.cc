#include "pass/progress_line.h"

#include <array>
#include <cstdio>

#include "text/format.h"

namespace filecourier {
namespace {

// "512 B", "1.5 KiB", "45.6 MiB", "2.0 GiB".
std::string Octets(double octets) {
  static constexpr std::array kUnits = {"KiB", "MiB", "GiB", "TiB"};
  if (octets < 1024) return text::Sprintf("%d B", static_cast<uint64_t>(octets));
  size_t unit = 0;
  octets /= 1024;
  while (octets >= 1024 && unit + 1 < kUnits.size()) {
    octets /= 1024;
    ++unit;
  }
  char number[32];
  std::snprintf(number, sizeof number, "%.1f", octets);
  return text::Sprintf("%s %s", number, kUnits[unit]);
}

// "0:04", "12:30", "1:02:03".
std::string Duration(uint64_t seconds) {
  const uint64_t h = seconds / 3600, m = seconds / 60 % 60, s = seconds % 60;
  char out[48];
  if (h > 0) {
    std::snprintf(out, sizeof out, "%llu:%02llu:%02llu", static_cast<unsigned long long>(h),
                  static_cast<unsigned long long>(m), static_cast<unsigned long long>(s));
  } else {
    std::snprintf(out, sizeof out, "%llu:%02llu", static_cast<unsigned long long>(m),
                  static_cast<unsigned long long>(s));
  }
  return out;
}

}  // namespace

std::string ProgressText(uint64_t sent, uint64_t total, std::chrono::nanoseconds elapsed,
                         size_t mail, size_t mails) {
  // The count runs a write ahead of the connection, and a file may grow.
  if (sent > total) sent = total;
  std::string text = Octets(static_cast<double>(sent)) + " of " + Octets(static_cast<double>(total));
  const double seconds = std::chrono::duration<double>(elapsed).count();
  if (sent > 0 && seconds > 0) {
    const double rate = static_cast<double>(sent) / seconds;
    const auto left = static_cast<uint64_t>(static_cast<double>(total - sent) / rate + 0.999);
    text += ", " + Octets(rate) + "/s, " + Duration(left) + " left";
  }
  if (mails > 1) text += text::Sprintf(", mail %d of %d", mail, mails);
  return text;
}

void ProgressLine::Start(uint64_t total, size_t mails) {
  active_ = true;
  erased_ = false;
  total_ = total;
  mails_ = mails;
  sent_ = 0;
  mail_ = 1;
  started_ = drawn_ = now_();
}

void ProgressLine::Update(uint64_t sent, size_t mail) {
  if (!active_) return;
  sent_ = sent;
  mail_ = mail;
  const auto now = now_();
  if (erased_ || now - drawn_ >= kRedraw) Draw(now);
}

void ProgressLine::Draw(std::chrono::steady_clock::time_point now) {
  std::string text = ProgressText(sent_, total_, now - started_, mail_, mails_);
  // A line wider than the terminal would wrap, and the carriage return
  // would then redraw only its last row.
  if (width_ > 0 && text.size() >= width_) text.resize(width_ - 1);
  // Back to the line's start, the text, the rest of the old line erased.
  // Nothing to do about a terminal that cannot be written to.
  (void)terminal_.Write("\r" + text + "\x1b[K");
  visible_ = true;
  erased_ = false;
  drawn_ = now;
}

void ProgressLine::Erase() {
  if (!visible_) return;
  (void)terminal_.Write("\r\x1b[K");
  visible_ = false;
  erased_ = active_;
}

void ProgressLine::Clear() {
  Erase();
  active_ = false;
  erased_ = false;
}

}  // namespace filecourier
