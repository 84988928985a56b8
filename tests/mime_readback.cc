/*
 * Saves a message in a temporary folder, runs a Python script over it and decodes each line the
 * script prints into a MimeLine. Texts travel in those lines as hex, while attachment contents are
 * picked up from files in the same folder, named by attachment index. Decoding must therefore
 * finish before the folder object goes away.
 */
#include "tests/mime_readback.h"

#include <re2/re2.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "tests/child_process.h"
#include "tests/temp_folder.h"

namespace filecourier::fixture {
namespace {

// Takes two digits at a time, so "c3a4" gives the bytes 0xc3 0xa4; an odd last digit is dropped.
// std::stoi throws on anything but hex, so callers match [0-9a-f]* first.
std::string Unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return out;
}

// One report line decoded; an attachment's content is read from `folder`.
MimeLine Decode(const std::string& line, const TempFolder& folder) {
  using Kind = MimeLine::Kind;
  std::string hex, index, name, type;
  // The space tells an empty header from an absent one: "header Subject " matches here with an
  // empty value, "header Subject" only the next pattern.
  if (RE2::FullMatch(line, "header (\\S+) ([0-9a-f]*)", &name, &hex)) {
    return {.kind = Kind::kHeader, .name = name, .value = Unhex(hex)};
  }
  if (RE2::FullMatch(line, "header (\\S+)", &name)) return {.kind = Kind::kNoHeader, .name = name};
  if (RE2::FullMatch(line, "body ([0-9a-f]*)", &hex)) {
    return {.kind = Kind::kBody, .value = Unhex(hex)};
  }
  if (RE2::FullMatch(line, "attachment (\\d+) ([0-9a-f]*) (\\S+)", &index, &hex, &type)) {
    return {.kind = Kind::kAttachment,
            .name = Unhex(hex),
            .value = ReadFile(folder.Join(index)).value_or("(unreadable)"),
            .type = type};
  }
  return {.kind = Kind::kOther, .value = line};
}

}  // namespace

Result<std::vector<MimeLine>> ReadBackMime(const std::string& message,
                                           const std::vector<std::string>& headers,
                                           MimeReader reader) {
  auto folder = TempFolder::Create();
  if (!folder) return FailureOf(folder);
  // The stream is a temporary, closed at the end of this statement, so the message is on disk
  // before the script starts.
  std::ofstream(folder->Join("message.eml"), std::ios::binary) << message;
  std::vector<std::string> argv = {FILECOURIER_PYTHON,
                                   FILECOURIER_SOURCE_DIR "/tests/mime_readback.py"};
  if (reader == MimeReader::kPythonCompat32) argv.push_back("--compat32");
  if (reader == MimeReader::kGMime) argv.push_back("--gmime");
  argv.insert(argv.end(), {folder->Join("message.eml"), folder->path()});
  argv.insert(argv.end(), headers.begin(), headers.end());
  auto run = RunProgram(argv, {}, std::chrono::seconds(60));
  if (!run) return FailureOf(run);
  std::vector<MimeLine> out;
  std::istringstream lines(run->out);
  for (std::string line; std::getline(lines, line);) out.push_back(Decode(line, *folder));
  return out;
}

}  // namespace filecourier::fixture
