// The command line: five options, read by our own parser so that the syntax,
// the messages and the usage text are exactly the program's.
#ifndef FILECOURIER_APP_FLAGS_H_
#define FILECOURIER_APP_FLAGS_H_

#include <string>
#include <string_view>
#include <vector>

#include "text/format.h"

namespace filecourier {

// The values of the command-line options.
struct FlagValues {
  bool debug = false;
  bool version = false;
  std::string configPath;
  std::string logPath;
  bool dryRun = false;
};

// %+v prints {debug:true version:false configPath:config.json logPath:},
// with " dryRun:true" before the brace when it is set.
void AppendValue(std::string& out, const FlagValues& flags, text::Verb verb);

// What reading the command line gave besides the option values.
struct FlagsResult {
  enum Kind {
    kParsed,  // the values are set
    kHelp,    // -h or -help: show the usage text alone
    kError,   // `message` is the parser's error
  };
  Kind kind = kParsed;
  std::string message;
};

// Sets `flags` to the options' defaults, then reads `args` (the arguments
// after the program name) into it. Never prints and never ends the process.
FlagsResult ParseFlags(const std::vector<std::string>& args, FlagValues& flags);

// Returns the usage text for a program invoked as `program`.
std::string FlagsUsage(std::string_view program);

}  // namespace filecourier

#endif  // FILECOURIER_APP_FLAGS_H_
