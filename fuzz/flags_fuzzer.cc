// The command-line parser on any argument vector (the bytes split at NUL):
// it never ends the process, and an error always has a message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "app/flags.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  while (!in.empty()) {
    size_t cut = in.find('\0');
    args.emplace_back(in.substr(0, cut));
    in = cut == std::string_view::npos ? "" : in.substr(cut + 1);
  }
  filecourier::FlagValues flags;
  filecourier::FlagsResult result = filecourier::ParseFlags(args, flags);
  if (result.kind == filecourier::FlagsResult::kError && result.message.empty()) std::abort();
  if (result.kind != filecourier::FlagsResult::kError && !result.message.empty()) std::abort();
  // Parsing is a pure function of the arguments.
  filecourier::FlagValues again;
  filecourier::FlagsResult second = filecourier::ParseFlags(args, again);
  if (second.kind != result.kind || second.message != result.message ||
      again.configPath != flags.configPath || again.logPath != flags.logPath ||
      again.debug != flags.debug || again.version != flags.version) {
    std::abort();
  }
  return 0;
}
