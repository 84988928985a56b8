// The SMTP data stream: dot-stuffing and line ends on the way to the
// connection (RFC 5321 section 4.5.2), and the end-of-data line.
#ifndef FILECOURIER_SMTP_DATA_WRITER_H_
#define FILECOURIER_SMTP_DATA_WRITER_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/whole_lines_writer.h"
#include "smtp/session.h"

namespace filecourier::smtp {

// Doubles a dot at a line start and turns a lone LF into CR LF. Collects up
// to kFlushSize bytes before each write, so the connection sees large writes
// and the end of data leaves with the last of the text.
class DataWriter final : public WholeLinesWriter {
 public:
  static constexpr size_t kFlushSize = 256 * 1024;

  explicit DataWriter(Session& session) : session_(session) {}

  // Calls `progress` (may be empty) after each write to the connection with
  // how many octets were given to Write and WriteLines so far: at most one
  // call's worth ahead of what went out.
  void SetProgress(std::function<void(uint64_t)> progress) { progress_ = std::move(progress); }

  // Encodes `data`; fails when a write to the connection fails.
  Status Write(std::string_view data) override;
  // Writes `lines` unchanged when a line starts here, as Write otherwise.
  // Lines that would fill the buffer go to the connection without a copy.
  Status WriteLines(std::string_view lines) override;
  // Ends the last line, sends the end-of-data line and reads the reply (250).
  // Fails without the end-of-data line when the server replied early.
  Status Close();

 private:
  enum class State { kLineStart, kInLine, kAfterCR };

  // Takes one byte at a line start, a CR or LF inside a line, or the byte
  // after a CR.
  void Take(char c);
  Status Flush();
  // Writes `data` to the connection, then tells the progress.
  Status Send(std::string_view data);

  Session& session_;
  State state_ = State::kLineStart;
  std::string out_;
  std::function<void(uint64_t)> progress_;
  uint64_t taken_ = 0;  // octets given to Write and WriteLines
};

}  // namespace filecourier::smtp

#endif  // FILECOURIER_SMTP_DATA_WRITER_H_
