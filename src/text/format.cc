#include "text/format.h"

#include <charconv>

#include "text/quote.h"

namespace filecourier::text {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendHexBytes(std::string& out, std::string_view s) {
  for (unsigned char c : s) {
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  }
}

template <class T>
void AppendNumber(std::string& out, T v, int base) {
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, base);
  out.append(buf, end);
}

const char* KindName(bool is_text) { return is_text ? "string" : "int"; }

}  // namespace

void Arg::Append(std::string& out, Verb verb) const {
  const auto bad = [&](std::string_view type, auto&& value) {
    out += "%!";
    out += verb.letter;
    out += '(';
    out += type;
    out += '=';
    value();
    out += ')';
  };
  switch (kind_) {
    case Kind::kText:
      switch (verb.letter) {
        case 'v':
        case 's': out.append(text_); return;
        case 'q': AppendQuoted(out, text_); return;
        case 'x': AppendHexBytes(out, text_); return;
      }
      bad(KindName(true), [&] { out.append(text_); });
      return;
    case Kind::kBool:
      if (verb.letter == 'v') {
        out += uint_ ? "true" : "false";
        return;
      }
      bad("bool", [&] { out += uint_ ? "true" : "false"; });
      return;
    case Kind::kInt:
    case Kind::kUint: {
      const auto number = [&](int base) {
        if (kind_ == Kind::kInt) {
          AppendNumber(out, int_, base);
        } else {
          AppendNumber(out, uint_, base);
        }
      };
      switch (verb.letter) {
        case 'v':
        case 'd': number(10); return;
        case 'x': number(16); return;
      }
      bad(KindName(false), [&] { number(10); });
      return;
    }
    case Kind::kCustom: append_(out, custom_, verb); return;
  }
}

namespace {

// A verb with its flags and width, as read after a '%'.
struct Spec {
  Verb verb;
  bool zero = false, left = false;
  size_t width = 0;
};

// Reads the flags, width and verb letter of the conversion that starts at
// format[i] (just after its '%'); leaves `i` at the letter, or at the end of
// `format` when there is none.
Spec ReadSpec(std::string_view format, size_t& i) {
  Spec spec;
  for (; i < format.size(); ++i) {
    if (format[i] == '+') {
      spec.verb.plus = true;
    } else if (format[i] == '-') {
      spec.left = true;
    } else if (format[i] == '0' && spec.width == 0) {
      spec.zero = true;
    } else {
      break;
    }
  }
  while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
    spec.width = spec.width * 10 + static_cast<size_t>(format[i] - '0');
    ++i;
  }
  if (i < format.size()) spec.verb.letter = format[i];
  return spec;
}

// Pads what was appended to `out` from `start` on to the conversion's width.
void Pad(std::string& out, size_t start, const Spec& spec) {
  const size_t len = out.size() - start;
  if (len >= spec.width) return;
  const size_t pad = spec.width - len;
  if (spec.left) {
    out.append(pad, ' ');
    return;
  }
  // Zeros go after a sign, spaces before everything.
  size_t at = start;
  if (spec.zero && len > 0 && (out[start] == '-' || out[start] == '+')) ++at;
  out.insert(at, pad, spec.zero ? '0' : ' ');
}

std::string FormatArgs(std::string_view format, std::span<const Arg> args, bool escape) {
  std::string out, scratch;
  // Appends one argument to `out`, escaped when asked.
  const auto append = [&](const Arg& arg, Verb verb) {
    if (!escape) return arg.Append(out, verb);
    scratch.clear();
    arg.Append(scratch, verb);
    AppendEscapedLine(out, scratch);
  };
  out.reserve(format.size() + 16 * args.size());
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    // The text between verbs is copied a run at a time.
    const size_t verb = format.find('%', i);
    out.append(format.substr(i, verb - i));
    if (verb == std::string_view::npos) break;
    i = verb;
    const Spec spec = ReadSpec(format, ++i);
    if (i == format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    if (spec.verb.letter == '%') {
      out += '%';
      continue;
    }
    if (next == args.size()) {
      out += "%!";
      out += spec.verb.letter;
      out += "(MISSING)";
      continue;
    }
    const size_t start = out.size();
    append(args[next++], spec.verb);
    Pad(out, start, spec);
  }
  if (next < args.size()) {
    out += "%!(EXTRA";
    for (; next < args.size(); ++next) {
      out += ' ';
      append(args[next], Verb{});
    }
    out += ')';
  }
  return out;
}

}  // namespace

std::string Format(std::string_view format, std::span<const Arg> args) {
  return FormatArgs(format, args, false);
}

std::string FormatLine(std::string_view format, std::span<const Arg> args) {
  return FormatArgs(format, args, true);
}

}  // namespace filecourier::text
