/*
 * Reads the command line into a FlagValues and renders that struct and the usage text. One
 * constant table of member pointers drives the work: ParseFlags takes defaults from it and looks
 * names up in it, and FlagsUsage prints a sorted copy. An option added to the table is therefore
 * parsed and documented at once, while AppendValue lists its fields by hand and has to be extended
 * separately.
 */
#include "app/flags.h"

#include <algorithm>
#include <array>
#include <optional>

#include "base/error.h"
#include "text/format.h"

namespace filecourier {
namespace {

// One option: a boolean (`boolean` set) or a text (`text` set).
struct Option {
  std::string_view name;
  // An entry sets exactly one of the two member pointers. ParseFlags tests `boolean` first and
  // otherwise writes through `text` unchecked.
  bool FlagValues::*boolean = nullptr;
  std::string FlagValues::*text = nullptr;
  std::string_view default_text{};  // texts only
  std::string_view help;
};

// In the order of declaration.
constexpr std::array kOptions = {
    Option{.name = "debug", .boolean = &FlagValues::debug, .help = "enable debug logging"},
    Option{.name = "version", .boolean = &FlagValues::version, .help = "print version and exit"},
    Option{.name = "config",
           .text = &FlagValues::configPath,
           .default_text = "config.json",
           .help = "configuration file path (required)"},
    Option{.name = "log", .text = &FlagValues::logPath, .help = "log file path"},
    Option{.name = "dry-run",
           .boolean = &FlagValues::dryRun,
           .help = "connect and log what a pass would send and do, but send and change nothing"},
};

// Spellings match exactly, so "yes", "tRUE" and the empty value of "-debug=" all fail.
Result<bool> ParseBool(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  return Fail("not a boolean (use 1, t, T, TRUE, true, True, 0, f, F, FALSE, false or False)");
}

FlagsResult Failed(std::string message) { return {FlagsResult::kError, std::move(message)}; }

}  // namespace

void AppendValue(std::string& out, const FlagValues& flags, text::Verb verb) {
  // dryRun only when set: the line of every other start stays as it was.
  if (verb.plus) {
    out += text::Sprintf("{debug:%v version:%v configPath:%v logPath:%v%s}", flags.debug,
                         flags.version, flags.configPath, flags.logPath,
                         flags.dryRun ? " dryRun:true" : "");
  } else {
    // Without the plus the values stand unnamed, and a set dryRun adds a fifth one.
    out += text::Sprintf("{%v %v %v %v%s}", flags.debug, flags.version, flags.configPath,
                         flags.logPath, flags.dryRun ? " true" : "");
  }
}

FlagsResult ParseFlags(const std::vector<std::string>& args, FlagValues& flags) {
  // Resets first, so nothing the caller left in `flags` survives. After an error the options read
  // before it stay set.
  flags = FlagValues{};
  for (const Option& o : kOptions) {
    if (o.text != nullptr) flags.*o.text = o.default_text;
  }
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // Parsing stops at the first non-option ("", "x", a lone "-"); "--" is
    // consumed as well.
    if (arg.size() < 2 || arg[0] != '-') break;
    // One dash or two mean the same. With "---debug" the name becomes "-debug", which the syntax
    // check refuses.
    size_t dashes = arg[1] == '-' ? 2 : 1;
    if (arg.size() == dashes) break;
    std::string_view name = arg.substr(dashes);
    if (name[0] == '-' || name[0] == '=') return Failed(text::Sprintf("bad flag syntax: %s", arg));

    std::optional<std::string_view> value;
    // The first '=' splits, so "config=a=b=" gives the value "a=b=". The value is cut out before
    // `name` is shortened, since both come from the same view.
    if (size_t eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    const auto* option = std::ranges::find(kOptions, name, &Option::name);
    if (option == kOptions.end()) {
      // Returns at once: a value, as in "-help=yes", and later arguments are ignored, but an
      // earlier bad option has already failed.
      if (name == "h" || name == "help") return {FlagsResult::kHelp, ""};
      return Failed(text::Sprintf("flag provided but not defined: -%s", name));
    }

    if (option->boolean != nullptr) {
      bool on = true;
      if (value) {
        Result<bool> parsed = ParseBool(*value);
        if (!parsed) {
          return Failed(
              text::Sprintf("invalid boolean value %q for -%s: %v", *value, name, parsed.error()));
        }
        on = *parsed;
      }
      flags.*option->boolean = on;
      continue;
    }
    // A text option takes the next argument whatever it holds.
    if (!value) {
      if (i + 1 == args.size()) return Failed(text::Sprintf("flag needs an argument: -%s", name));
      // The increment also keeps the loop from reading the value as an option.
      value = args[++i];
    }
    // A repeated option overwrites the earlier value, so the last one wins.
    flags.*option->text = *value;
  }
  return {};
}

std::string FlagsUsage(std::string_view program) {
  // A copy, because the table is constant and keeps its order of declaration.
  std::array sorted = kOptions;
  std::ranges::sort(sorted, {}, &Option::name);
  std::string out = text::Sprintf("Usage of %s:\n", program);
  for (const Option& o : sorted) {
    out += text::Sprintf("  -%s", o.name);
    if (o.text != nullptr) out += " string";
    out += "\n    \t";
    out += o.help;
    if (!o.default_text.empty()) out += text::Sprintf(" (default %q)", o.default_text);
    out += '\n';
  }
  return out;
}

}  // namespace filecourier
